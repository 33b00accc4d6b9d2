#include "core/runtime/json.h"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvex {

namespace {

using Kind = JsonFault::Kind;

// Where the container one level too deep opens. The reader got that far, so everything before it
// is well-formed and quotes alone tell strings apart.
std::size_t too_deep_offset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Hands the library's events on, counting open arrays and objects so that a deep text stops at the
// first level too many; the library's own parser keeps its state on the heap, but what is built
// from the events is copied, compared and written recursively.
class Limits final : public nlohmann::json_sax<Json> {
 public:
  explicit Limits(nlohmann::json_sax<Json>& inner) : inner_(inner) {}

  bool null() override { return pass(inner_.null()); }
  bool boolean(bool v) override { return pass(inner_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return pass(inner_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return pass(inner_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return pass(inner_.number_float(v, s)); }
  bool string(string_t& v) override { return pass(inner_.string(v)); }
  bool binary(binary_t& v) override { return pass(inner_.binary(v)); }
  bool start_object(std::size_t n) override { return open() && pass(inner_.start_object(n)); }
  bool key(string_t& k) override { return pass(inner_.key(k)); }
  bool end_object() override {
    --depth_;
    return pass(inner_.end_object());
  }
  bool start_array(std::size_t n) override { return open() && pass(inner_.start_array(n)); }
  bool end_array() override {
    --depth_;
    return pass(inner_.end_array());
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
    (void)inner_.parse_error(position, token, ex);
    // The library's position is one past the byte it stopped at; an empty text stops at 0.
    fault = JsonFault{Kind::syntax, position > 0 ? position - 1 : 0, ex.what()};
    return false;
  }

  std::optional<JsonFault> fault;

 private:
  bool open() {
    if (depth_ >= kJsonMaxDepth) {
      fault = JsonFault{Kind::too_deep, 0, {}};
      return false;
    }
    ++depth_;
    return true;
  }
  bool pass(bool ok) {
    if (!ok && !fault) fault = JsonFault{Kind::refused, 0, {}};
    return ok;
  }

  nlohmann::json_sax<Json>& inner_;
  int depth_ = 0;
};

// Builds the document as the library's own builder would, judging repeated member names itself.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  DomBuilder(Json& root, JsonRepeats repeats) : root_(root), repeats_(repeats) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    Json* at = place(Json::object());
    stack_.push_back({at, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = stack_.back();
    std::string name = k;
    while (!top.names.insert(name).second) {
      if (repeats_ == JsonRepeats::refuse) {
        repeated = k;
        return false;
      }
      name.insert(name.begin(), kDuplicateMark);
    }
    top.pending_key = std::move(name);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* at = place(Json::array());
    stack_.push_back({at, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> repeated;  // "" is a member name too

 private:
  struct Level {
    Json* node;
    std::set<std::string> names;
    std::string pending_key;
  };

  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto& slot = (*parent)[stack_.back().pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  Json& root_;
  JsonRepeats repeats_;
  std::vector<Level> stack_;
};

}  // namespace

std::optional<JsonFault> read_json_events(std::string_view text, nlohmann::json_sax<Json>& handler) {
  if (text.starts_with("\xEF\xBB\xBF")) return JsonFault{Kind::byte_order_mark, 0, {}};
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return JsonFault{Kind::nul_byte, nul, {}};
  Limits limits(handler);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &limits, nlohmann::detail::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return JsonFault{Kind::syntax, text.size(), e.what()};
  }
  if (ok) return std::nullopt;
  JsonFault fault = limits.fault.value_or(JsonFault{Kind::refused, 0, {}});
  if (fault.kind == Kind::too_deep) fault.offset = too_deep_offset(text);
  return fault;
}

std::string describe_json_fault(const JsonFault& fault) {
  switch (fault.kind) {
    case Kind::byte_order_mark: return "byte-order mark";
    case Kind::nul_byte: return "NUL byte";
    case Kind::too_deep: return "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    case Kind::syntax: return fault.detail;
    case Kind::repeated_member: return "duplicate member \"" + fault.detail + "\"";
    case Kind::refused: break;
  }
  return "refused";
}

std::expected<Json, JsonFault> read_json_document(std::string_view text, JsonRepeats repeats) {
  Json root;
  DomBuilder builder(root, repeats);
  if (auto fault = read_json_events(text, builder)) {
    if (fault->kind == Kind::refused && builder.repeated)
      return std::unexpected(JsonFault{Kind::repeated_member, 0, *builder.repeated});
    return std::unexpected(std::move(*fault));
  }
  return root;
}

Result<Json> parse_json_strict(std::string_view text) {
  auto doc = read_json_document(text, JsonRepeats::refuse);
  if (doc) return std::move(*doc);
  const JsonFault& fault = doc.error();
  if (fault.kind == Kind::syntax) return std::unexpected(Error("invalid json", {fault.detail}));
  if (fault.kind == Kind::nul_byte) return fail("invalid json: NUL byte at offset " + std::to_string(fault.offset));
  return fail("invalid json: " + describe_json_fault(fault));
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> json_int(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> json_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<bool> json_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

const Json* json_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

}  // namespace talvex
