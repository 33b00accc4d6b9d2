#pragma once
// Strict JSON on top of nlohmann-json: the reader refuses what nlohmann quietly accepts (a byte-order
// mark, a member given twice, a NUL byte taken for the end) as well as trailing text and nesting
// beyond kJsonMaxDepth; the writer never throws. Every document the program reads goes through
// read_json_events, so these limits hold before anything else touches a value.
#include <cstddef>
#include <cstdint>
#include <expected>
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

// Why a text was refused and where the reader stopped (a byte offset into the text).
struct JsonFault {
  enum class Kind {
    byte_order_mark,
    nul_byte,
    too_deep,         // offset: the bracket that opened one level too many
    syntax,           // detail: the library's description
    repeated_member,  // detail: the name; offset not known (0)
    refused,          // a handler's own verdict; offset not known (0)
  };
  Kind kind = Kind::syntax;
  std::size_t offset = 0;
  std::string detail;
};

// The one way into the library's reader. Refused before the handler sees anything: a byte-order
// mark, a NUL byte anywhere (the library takes it for the end of the input and drops what follows).
// While reading: an array or object opened kJsonMaxDepth levels deep stops the read before the
// handler hears of it, and exactly one document with only white space around it is accepted.
// Member names given twice are the handler's to judge. A handler returning false stops the read
// (Kind::refused). nullopt when the handler saw the whole document.
std::optional<JsonFault> read_json_events(std::string_view text, nlohmann::json_sax<Json>& handler);

// How read_json_document treats a member name given twice in one object.
enum class JsonRepeats {
  refuse,  // Kind::repeated_member
  mark,    // the second copy is kept under kDuplicateMark + name; later copies are read and dropped
};
// No JSON text can carry this byte in a member name, since the reader demands valid UTF-8.
inline constexpr char kDuplicateMark = '\xFF';

// "NUL byte", "nested deeper than 256 levels", the library's description of a syntax fault...
std::string describe_json_fault(const JsonFault& fault);

// One document as a value, through read_json_events.
std::expected<Json, JsonFault> read_json_document(std::string_view text, JsonRepeats repeats);

// Parses exactly one JSON document; a member given twice is an error. Member order is kept;
// integers stay integers and numbers written with a fraction or exponent stay floats.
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
