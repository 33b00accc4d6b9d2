// The test build's cloud and account links, in place of the shipped endpoint and token source: the
// end-to-end tests start a protocol fixture on the loopback interface with a test CA made at test
// time, and tell this build of the program where it is. The shipped program has no such variables.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/cloud/token_source.h"
#include "config/cloud_endpoint.h"

namespace talvex {

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

const CloudEndpoint& cloud_endpoint() {
  static const CloudEndpoint endpoint = [] {
    CloudEndpoint e{env_or("TALVEX_E2E_CLOUD_HOST", "cloud.e2e.invalid"), ""};
    if (const char* roots = std::getenv("TALVEX_E2E_CLOUD_ROOTS")) {
      std::ifstream in(roots);
      std::stringstream ss;
      ss << in.rdbuf();
      e.roots_pem = ss.str();
    }
    return e;
  }();
  return endpoint;
}

std::expected<std::string, TokenFailure> cloud_access_token(Shared&) {
  if (const char* token = std::getenv("TALVEX_E2E_CLOUD_TOKEN")) return std::string(token);
  return std::unexpected(TokenFailure{"auth", "", 401});
}

}  // namespace talvex
