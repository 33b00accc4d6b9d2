// The shipped token source. Test builds may link one of their own in place of this file.
#include "app/cloud/token_source.h"

namespace talvex {

std::expected<std::string, TokenFailure> cloud_access_token(Shared&) {
  // No account client yet: the answer the account code gives without a stored session.
  return std::unexpected(TokenFailure{"auth", "", 401});
}

}  // namespace talvex
