/*
 * Words a token failure as text, even when its message is empty.
 */
#include "app/cloud/token_source.h"

namespace talvex {

std::string token_failure_text(const TokenFailure& f) {
  if (!f.message.empty()) return f.message;
  return f.code + " (" + std::to_string(f.status) + ")";
}

}  // namespace talvex
