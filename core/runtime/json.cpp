#include "core/runtime/json.h"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvex {

namespace {

// Thrown from the parser's callback to stop at the first level too deep, before the rest is read.
struct TooDeep {};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid json: byte-order mark");
  // nlohmann's reader takes a NUL byte for the end of the input and would drop whatever follows.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("invalid json: NUL byte at offset " + std::to_string(nul));
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;  // "" is a member name too
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        if (depth >= kJsonMaxDepth) throw TooDeep{};
        keys.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kJsonMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
            !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (duplicate) return fail("invalid json: duplicate member \"" + *duplicate + "\"");
    return j;
  } catch (const Json::exception& e) {
    return std::unexpected(Error("invalid json", {e.what()}));
  } catch (const TooDeep&) {
    return fail("invalid json: nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  }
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
