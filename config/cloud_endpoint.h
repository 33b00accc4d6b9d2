#pragma once
// Where the cloud recognition stream goes and which roots vouch for it. The host is fixed when the
// program is built; nothing at run time redirects it.
#include <string>

namespace talvex {

struct CloudEndpoint {
  std::string host;       // host[:port] of the recognition service
  std::string roots_pem;  // trust anchors for its certificate
};

const CloudEndpoint& cloud_endpoint();

// "wss://", the host and "/v1/stream".
std::string cloud_stream_url(const CloudEndpoint& endpoint);

}  // namespace talvex
