// The shipped token source: the account's access token. Test builds may link one of their own in
// place of this file.
#include "app/cloud/token_source.h"

#include "app/account/account_session.h"

namespace talvex {

std::expected<std::string, TokenFailure> cloud_access_token(Shared& shared) {
  auto token = access_token(shared);
  if (!token) return std::unexpected(TokenFailure{token.error().code, token.error().message, token.error().status});
  return std::move(*token);
}

}  // namespace talvex
