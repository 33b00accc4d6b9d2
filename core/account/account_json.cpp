#include "core/account/account_json.h"

#include <set>
#include <string>
#include <vector>

namespace talvex {
namespace {

// Builds the document like nlohmann's own DOM builder, renaming repeated member names.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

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
    while (!top.names.insert(name).second) name.insert(name.begin(), kDuplicateMark);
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
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position = position;
    error_text = ex.what();
    return false;
  }

  std::size_t error_position = 0;
  std::string error_text;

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
  std::vector<Level> stack_;
};

// nlohmann's messages carry a "[json.exception.parse_error.101] parse error at line 1, column 1: "
// prefix of their own; the reason after it is what the user of a fault needs.
std::string reason_of(const std::string& what) {
  auto at = what.find(": ");
  std::string reason = at == std::string::npos ? what : what.substr(at + 2);
  if (reason.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
  return reason;
}

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Json> parse_account_json(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return fail("expected value " + json_position(body, 1));
  Json root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const Json::exception& e) {
    return fail(reason_of(e.what()) + " " + json_position(body, body.size()));
  }
  if (!ok) {
    // The position nlohmann gives is one past the byte it stopped at; an empty body stops at 0.
    const std::size_t at = builder.error_position > 0 ? builder.error_position - 1 : 0;
    return fail(reason_of(builder.error_text) + " " + json_position(body, at));
  }
  return root;
}

}  // namespace talvex
