#pragma once
// Strict JSON on top of nlohmann-json: the reader refuses what nlohmann quietly accepts (a byte-order
// mark, a member given twice, a NUL byte taken for the end) as well as trailing text and nesting
// beyond kJsonMaxDepth; the writer never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime/error.h"

namespace talvex {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused. Values are copied, compared and written
// recursively, so an unbounded depth would end in a stack overflow; no document of ours comes near.
inline constexpr int kJsonMaxDepth = 256;

// Parses exactly one JSON document. Member order is kept; integers stay integers and numbers
// written with a fraction or exponent stay floats.
Result<Json> parse_json_strict(std::string_view text);

// Compact (indent < 0) or pretty-printed with the given indent. Invalid UTF-8 in strings is written
// as U+FFFD instead of throwing.
std::string dump_json(const Json& value, int indent = -1);

// Typed reads that keep integers and floats apart.
std::optional<std::int64_t> json_int(const Json& v);   // integer literal within range only
std::optional<std::uint64_t> json_uint(const Json& v); // non-negative integer literal only
std::optional<double> json_number(const Json& v);      // any number
std::optional<std::string> json_string(const Json& v);
std::optional<bool> json_bool(const Json& v);
// Member of an object, or nullptr when absent (or v is not an object).
const Json* json_member(const Json& v, std::string_view key);

}  // namespace talvex
