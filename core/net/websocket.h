#pragma once
// Our WebSocket client (the client side of RFC 6455) over a TCP socket we connect ourselves, plain or
// wrapped in TLS. Every socket wait is bounded by the connection's receive and send time-outs: a read
// that finds no complete message within the receive time-out reports WouldBlock and keeps whatever
// bytes it got, so the stream stays usable for the next read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace talvex::net {

// A URL split the way the opening handshake needs it. The scheme is empty when the text has none.
struct RequestUrl {
  std::string scheme;
  std::string authority;  // userinfo removed
  std::string target;     // path and query, "/" when the URL has no path
};
// Fails on text that is no URL at all (empty, white space or control characters, a bad scheme).
Result<RequestUrl> parse_request_url(std::string_view text);

// The host of an authority with every leading "[" and trailing "]" removed, and the port when the
// text after the last ":" is an unsigned 16-bit number.
struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;
};
HostPort split_authority(std::string_view authority);
bool is_ip_literal(std::string_view host);

// The shortest time one TCP connect try gets, and the floor of the handshake's socket time-outs.
inline constexpr std::chrono::milliseconds kMinConnectTry{100};
// What is left until the deadline, but never less than 100 ms: an address tried after the deadline
// still gets its try.
std::chrono::nanoseconds connect_try_timeout(Instant deadline, Instant now);

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text() const;
};
// The system resolver's addresses for host and port, IPv4 and IPv6, in its order.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port);

// Tries every address in order, each with connect_try_timeout(deadline, now()); the first connected
// socket wins, otherwise the last try's error.
Result<int> connect_each(const std::vector<SocketAddress>& addresses, Instant deadline,
                         const std::function<Instant()>& now,
                         const std::function<Result<int>(const SocketAddress&, std::chrono::nanoseconds)>& try_one);
// One non-blocking TCP connect bounded by the time-out; the socket stays non-blocking.
Result<int> tcp_connect(const SocketAddress& address, std::chrono::nanoseconds timeout);

// Sets SO_RCVTIMEO and SO_SNDTIMEO; our own waits honour the same values.
Result<void> set_socket_timeouts(int fd, std::chrono::nanoseconds recv, std::chrono::nanoseconds send);

// A TLS client configuration: TLS 1.2 and 1.3, the given PEM roots and nothing else, no client
// certificate. Certificate and host-name checks are always on.
class TlsClientConfig {
 public:
  static Result<std::shared_ptr<TlsClientConfig>> from_pem(std::string_view roots_pem);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;
  SSL_CTX* ctx() const { return ctx_; }

 private:
  explicit TlsClientConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

enum class WsErrorKind {
  WouldBlock,  // a socket wait ran into its time-out
  Closed,      // the close handshake is over, or the connection was closed already
  Io,          // the system refused a read or write
  Tls,
  Protocol,    // the peer broke the protocol (or dropped the connection without a close frame)
  Capacity,    // a frame or message over the limits
  Http,        // the upgrade was refused or answered wrongly
};
struct WsError {
  WsErrorKind kind = WsErrorKind::Io;
  std::string text;
};

enum class WsKind { Text, Binary, Ping, Pong, Close };
struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;                       // payload of text, binary, ping and pong
  std::optional<std::uint16_t> close_code;  // a close frame's code, none when it carried none
  std::string close_reason;
};

struct WsLimits {
  std::size_t max_message = 64u << 20;
  std::size_t max_frame = 16u << 20;
};

class WebSocket {
 public:
  // Runs the TLS handshake (when tls is given, with host as the server name) and the opening
  // handshake over the connected non-blocking socket, which it takes over either way. Every wait is
  // bounded by the socket time-outs in force; one that runs out gives WouldBlock.
  static std::expected<WebSocket, WsError> handshake(int fd, std::shared_ptr<TlsClientConfig> tls,
                                                     const std::string& host, const RequestUrl& url,
                                                     std::chrono::nanoseconds recv_timeout,
                                                     std::chrono::nanoseconds send_timeout, WsLimits limits = {});

  WebSocket(WebSocket&& o) noexcept;
  WebSocket& operator=(WebSocket&& o) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Changes the socket time-outs (the socket options and our own waits).
  Result<void> set_timeouts(std::chrono::nanoseconds recv, std::chrono::nanoseconds send);

  // The next message. Pings are answered before they are returned; a close frame is answered
  // before it is returned, after which reads report Closed.
  std::expected<WsMessage, WsError> read();
  std::expected<void, WsError> send_text(std::string_view text);
  std::expected<void, WsError> send_binary(std::string_view bytes);
  // Sends a close frame (with a code and reason when given) unless one was sent; the connection
  // then takes no more data frames. A code that may not be sent (1005, 1006, 1015, an unassigned one)
  // gives a close frame without code and reason; the reason is cut to 123 bytes at a character boundary.
  std::expected<void, WsError> close(std::optional<std::uint16_t> code = std::nullopt, std::string_view reason = {});

  int fd() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a close code may be sent in a close frame and accepted from the peer: the codes the
// protocol defines for the wire, those registered with IANA, and the private range 4000-4999.
bool websocket_close_code_valid(std::uint16_t code);

// SHA-1 then base64 of the key and the protocol's GUID.
std::string websocket_accept_key(std::string_view key);

}  // namespace talvex::net
