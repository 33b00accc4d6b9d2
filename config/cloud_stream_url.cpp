/*
 * Joins the endpoint's host, with any port, into its WebSocket address.
 */
#include "config/cloud_endpoint.h"

namespace talvex {

std::string cloud_stream_url(const CloudEndpoint& endpoint) { return "wss://" + endpoint.host + "/v1/stream"; }

}  // namespace talvex
