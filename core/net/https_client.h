#pragma once
// The program's one HTTPS client, a blocking libcurl transfer per request. It trusts only the roots
// compiled into the program (a test hands in its own CA), follows at most five redirects and only to
// https, and tells apart the ways a request can fail so each caller can decide what to retry: no
// final reply at all, a reply of 400 or above, and a body that broke off after the reply began.
// It logs nothing, so no header or token it carries ever reaches a log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvex {

struct HttpsClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait for the next byte from the server, from the moment the connection stands; zero: none.
  std::chrono::milliseconds read_timeout{0};
  // Whole request, from the start to the end of the body; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // PEM roots to trust instead of the compiled ones; for tests with a CA of their own.
  std::string trust_roots_pem;
  // Lets a test reach its plain-http server on a loopback address; redirects stay https-only.
  bool allow_loopback_http = false;
  // Size of the blocks a streamed body arrives in; zero: libcurl's default.
  std::size_t receive_block = 0;
};

using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent as is; set Content-Type in headers
};

// The final reply's status line and headers (names as the server wrote them).
struct HttpResponseHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

enum class HttpFailure {
  Status,     // the final reply had a status of 400 or above; status and body are kept
  Transport,  // no final reply: name resolution, connection, TLS, time-out, redirects, a broken reply
  Body,       // the reply began, then its body broke off
  Stopped,    // the caller's callback asked to stop
};

// What broke a connection, for the callers whose rules depend on it.
enum class NetCause {
  None,
  TimedOut,        // connect, read or overall time-out
  ConnectionLost,  // reset, aborted, closed or unreachable
  Truncated,       // the connection ended before the announced length
  Other,
};

struct HttpError {
  HttpFailure failure = HttpFailure::Transport;
  NetCause cause = NetCause::None;
  std::uint16_t status = 0;  // HttpFailure::Status
  std::string body;          // HttpFailure::Status: the reply body, at most kMaxErrorBody bytes
  std::string message;       // the failure's description; for Status "HTTP {status}"
};

// Receives a streamed reply: the head once, when the first body byte arrives or the body turns out
// empty, then every block of the body. Returning false stops the transfer with HttpFailure::Stopped.
struct HttpBodySink {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::span<const char>)> on_block;
};

class HttpsClient {
 public:
  // Bodies kept in memory are bounded so a bad server cannot exhaust it.
  static constexpr std::size_t kMaxErrorBody = 1 << 20;
  static constexpr std::size_t kMaxBody = 16 << 20;

  explicit HttpsClient(HttpsClientOptions options = {});

  // The whole reply body in memory (at most kMaxBody bytes; more is a Body failure).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
  // The body handed to the sink block by block; the result is the head of the reply.
  std::expected<HttpResponseHead, HttpError> stream(const HttpRequest& request, const HttpBodySink& sink) const;

 private:
  HttpsClientOptions options_;
};

}  // namespace talvex
