// The shipped endpoint. Test builds link an endpoint of their own in place of this file.
#include "config/cloud_endpoint.h"

#include "core/net/trust_roots.h"

#ifndef TALVEX_CLOUD_HOST
#error "TALVEX_CLOUD_HOST is set by the build"
#endif

namespace talvex {

const CloudEndpoint& cloud_endpoint() {
  static const CloudEndpoint endpoint{TALVEX_CLOUD_HOST, std::string(compiled_trust_roots_pem())};
  return endpoint;
}

}  // namespace talvex
