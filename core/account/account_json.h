#pragma once
// The reader of account API bodies. Unlike the strict reader it keeps a member given twice instead of
// refusing the document: the later copy is stored under a marked name (kDuplicateMark + name), so a
// record reader refuses a known member given twice and skips an unknown one whatever its value.
#include <string_view>

#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace talvex {

// No JSON text can carry this byte in a member name, since the reader demands valid UTF-8.
inline constexpr char kDuplicateMark = '\xFF';

// One JSON document. Faults read "{description} at line {l} column {c}".
Result<Json> parse_account_json(std::string_view body);

// "at line {l} column {c}" for a byte offset (line from 1, column counted in bytes, 0 before the
// first byte of a line).
std::string json_position(std::string_view text, std::size_t offset);

}  // namespace talvex
