#pragma once
// The reader of account API bodies: the strict reader's limits (no NUL byte, no byte-order mark,
// nesting within kJsonMaxDepth, one document), with two differences the account records need. A
// member given twice is kept instead of refusing the document: the second copy is stored under a
// marked name (kDuplicateMark + name) and later ones are dropped, so a record reader refuses a known
// member given twice and skips an unknown one whatever its value. Faults name their line and column, as the API's errors
// carry them.
#include <string_view>

#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace talvex {

// One JSON document. Faults read "{description} at line {l} column {c}".
Result<Json> parse_account_json(std::string_view body);

// "at line {l} column {c}" for a byte offset (line from 1, column counted in bytes, 0 before the
// first byte of a line).
std::string json_position(std::string_view text, std::size_t offset);

}  // namespace talvex
