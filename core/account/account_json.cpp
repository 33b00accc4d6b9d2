#include "core/account/account_json.h"

#include <string>

namespace talvex {
namespace {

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
  auto doc = read_json_document(body, JsonRepeats::mark);
  if (doc) return std::move(*doc);
  const JsonFault& fault = doc.error();
  switch (fault.kind) {
    case JsonFault::Kind::byte_order_mark: return fail("expected value " + json_position(body, 1));
    case JsonFault::Kind::syntax: return fail(reason_of(fault.detail) + " " + json_position(body, fault.offset));
    default:
      // The column of the offending byte itself.
      return fail(describe_json_fault(fault) + " " + json_position(body, fault.offset + 1));
  }
}

}  // namespace talvex
