#include "core/update/https_release_transport.h"

#include "core/net/https_client.h"

namespace talvex {
namespace {

// The address stays out of the text: a query may hold the word "signature", which the installer
// would read as a refused package.
Error transfer_error(const HttpError& e) { return Error(e.message); }

}  // namespace

Result<std::string> HttpsReleaseTransport::get(const std::string& url, const HttpHeaders& headers,
                                               std::chrono::seconds timeout, std::size_t max_bytes) {
  HttpsClientOptions options;
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  options.trust_roots_pem = roots_;
  std::string body;
  bool too_long = false;
  HttpBodySink sink;
  sink.on_head = [](const HttpResponseHead&) { return true; };
  sink.on_block = [&](std::span<const char> block) {
    if (body.size() + block.size() > max_bytes) {
      too_long = true;
      return false;
    }
    body.append(block.data(), block.size());
    return true;
  };
  auto r = HttpsClient(options).stream(HttpRequest{"GET", url, headers, std::nullopt}, sink);
  if (too_long) return fail("the answer is longer than " + std::to_string(max_bytes) + " bytes");
  if (!r) return std::unexpected(transfer_error(r.error()));
  return body;
}

Result<void> HttpsReleaseTransport::get_stream(const std::string& url, const HttpHeaders& headers,
                                               std::chrono::seconds timeout, const Sink& sink) {
  HttpsClientOptions options;
  options.connect_timeout = timeout;
  // A package may take longer than one request's time-out to arrive; what ends it is a stall.
  options.read_timeout = timeout;
  options.trust_roots_pem = roots_;
  std::optional<std::uint64_t> length;
  bool stopped = false;
  HttpBodySink body;
  body.on_head = [&](const HttpResponseHead& head) {
    length = head.content_length;
    return true;
  };
  body.on_block = [&](std::span<const char> block) {
    if (sink(std::string_view(block.data(), block.size()), length)) return true;
    stopped = true;
    return false;
  };
  auto r = HttpsClient(options).stream(HttpRequest{"GET", url, headers, std::nullopt}, body);
  if (stopped) return fail("the download was stopped");
  if (!r) return std::unexpected(transfer_error(r.error()));
  return {};
}

}  // namespace talvex
