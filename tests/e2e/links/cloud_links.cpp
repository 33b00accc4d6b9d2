// The test build's cloud endpoint and token source, in place of the shipped ones: the stream goes to
// the fixture server the test names in TALVEX_E2E_CLOUD_HOST (its port is chosen when it starts),
// trusted through the test build's own compiled-in roots, and a stored account gets the token in
// TALVEX_E2E_CLOUD_TOKEN. Linked only into the test build; the shipped program has no such variables.
#include <cstdlib>

#include "app/cloud/token_source.h"
#include "config/cloud_endpoint.h"
#include "core/net/trust_roots.h"

namespace talvex {

const CloudEndpoint& cloud_endpoint() {
  static const CloudEndpoint endpoint = [] {
    const char* host = std::getenv("TALVEX_E2E_CLOUD_HOST");
    return CloudEndpoint{host && *host ? host : "127.0.0.1:9", std::string(compiled_trust_roots_pem())};
  }();
  return endpoint;
}

std::expected<std::string, TokenFailure> cloud_access_token(Shared&) {
  if (const char* token = std::getenv("TALVEX_E2E_CLOUD_TOKEN")) return std::string(token);
  return std::unexpected(TokenFailure{"auth", "", 401});
}

}  // namespace talvex
