// The shipped endpoint. Test builds link an endpoint of their own in place of this file.
#include "config/cloud_endpoint.h"

#ifndef TALVEX_CLOUD_HOST
#error "TALVEX_CLOUD_HOST is set by the build"
#endif

namespace talvex {

const CloudEndpoint& cloud_endpoint() {
  // Until the compiled-in public root set is part of the build, no root is trusted: every cloud
  // connection fails its certificate check and dictation stays with the local engine.
  static const CloudEndpoint endpoint{TALVEX_CLOUD_HOST, ""};
  return endpoint;
}

}  // namespace talvex
