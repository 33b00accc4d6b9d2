#include "core/runtime/json.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/keyed_hash.h"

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

// Which member names an object under construction already has. Objects are appended to directly
// (the ordered object's own insert searches its members one by one, n^2 for n members), so this is
// the one place a name is looked up. An object past a handful of members gets an open-addressing
// table of member positions, each with its name's hash: a probe rarely has to read a member, growing
// never rehashes a name, and a member costs 8 to 32 bytes of table and no copy of its name. Names come
// from outside, so the hash is keyed per process: with a fixed seed, names made to share a slot turn
// every insert into a walk over all the others.
class MemberNames {
 public:
  // The hash that added() takes for the name about to be appended. A handful of members are compared
  // directly, and the table hashes all of them when it is made, so until then no hash is needed.
  std::uint64_t hash(std::string_view name) const { return slots_.empty() ? 0 : keyed_hash(name); }

  bool contains(const Json::object_t& members, std::string_view name, std::uint64_t name_hash) const {
    if (slots_.empty()) {
      return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    }
    const auto tag = static_cast<std::uint32_t>(name_hash);
    for (std::size_t i = tag & mask(); slots_[i].position != 0; i = (i + 1) & mask()) {
      if (slots_[i].tag == tag && name_at(members, slots_[i].position - 1) == name) return true;
    }
    return false;
  }

  // After members.back(), whose name hashes to name_hash, was appended.
  void added(const Json::object_t& members, std::uint64_t name_hash) {
    const std::size_t n = members.size();
    if (slots_.empty()) {
      if (n <= kLinearMembers) return;
      grow(n);
      for (std::size_t pos = 0; pos < n; ++pos) put(pos, static_cast<std::uint32_t>(keyed_hash(name_at(members, pos))));
      return;
    }
    // At most half full keeps the probe runs short.
    if (n * 2 > slots_.size()) {
      std::vector<Slot> old = std::move(slots_);
      grow(n);
      for (const Slot& s : old)
        if (s.position != 0) put(s.position - 1, s.tag);
    }
    put(n - 1, static_cast<std::uint32_t>(name_hash));
  }

 private:
  static constexpr std::size_t kLinearMembers = 16;
  // Positions are 32-bit: four billion members take more text than any document we read.
  struct Slot {
    std::uint32_t position = 0;  // + 1; 0 is a free slot
    std::uint32_t tag = 0;       // the name's hash, whose low bits also choose the slot
  };

  // The ordered object's own [] takes a name, so positions go through its vector.
  static const std::string& name_at(const Json::object_t& members, std::size_t pos) {
    return static_cast<const Json::object_t::Container&>(members)[pos].first;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  void grow(std::size_t members) { slots_.assign(std::bit_ceil(members * 2), Slot{}); }
  void put(std::size_t pos, std::uint32_t tag) {
    std::size_t i = tag & mask();
    while (slots_[i].position != 0) i = (i + 1) & mask();
    slots_[i] = Slot{static_cast<std::uint32_t>(pos + 1), tag};
  }

  std::vector<Slot> slots_;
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
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    if (skipping()) return true;
    auto& top = stack_.back();
    const auto& members = top.node->get_ref<const Json::object_t&>();
    pending_hash_ = top.names.hash(k);
    if (!top.names.contains(members, k, pending_hash_)) {
      pending_key_ = std::move(k);
      return true;
    }
    if (repeats_ == JsonRepeats::refuse) {
      repeated = k;
      return false;
    }
    // One marked copy tells a reader the name came twice; further copies add nothing to that, and
    // keeping each under one more mark would cost the k-th repeat a name k bytes long.
    std::string marked = kDuplicateMark + k;
    pending_hash_ = top.names.hash(marked);
    if (top.names.contains(members, marked, pending_hash_))
      drop_next_ = true;
    else
      pending_key_ = std::move(marked);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> repeated;  // "" is a member name too

 private:
  struct Level {
    Json* node;
    MemberNames names;
  };

  bool skipping() const { return skip_depth_ > 0; }

  // Where the next value goes; null when it is dropped.
  Json* place(Json v) {
    if (skipping()) return nullptr;
    if (drop_next_) {
      drop_next_ = false;
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    // The name was checked to be new when it was read, so the member is appended without a search.
    auto& members = top.node->get_ref<Json::object_t&>();
    members.emplace_back(std::move(pending_key_), std::move(v));
    top.names.added(members, pending_hash_);
    return &members.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (skipping()) {
      ++skip_depth_;
    } else if (Json* at = place(std::move(container))) {
      stack_.push_back({at, {}});
    } else {
      skip_depth_ = 1;  // a dropped array or object: nothing inside it is kept
    }
    return true;
  }
  bool close() {
    if (skipping())
      --skip_depth_;
    else
      stack_.pop_back();
    return true;
  }

  Json& root_;
  JsonRepeats repeats_;
  std::vector<Level> stack_;
  std::string pending_key_;
  std::uint64_t pending_hash_ = 0;
  bool drop_next_ = false;
  int skip_depth_ = 0;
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
