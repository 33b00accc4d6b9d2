#include "core/cloud/cloud_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvex {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

std::string handshake_error_text(const net::WsError& e) {
  return e.kind == net::WsErrorKind::WouldBlock ? std::string(kInterruptedHandshake) : e.text;
}

Result<net::WebSocket> cloud_connect(const net::RequestUrl& request, nanoseconds timeout, std::string_view roots_pem) {
  bool tls;
  std::uint16_t default_port;
  if (request.scheme == "wss") {
    tls = true;
    default_port = 443;
  } else if (request.scheme == "ws") {
    tls = false;
    default_port = 80;
  } else {
    return fail("cloud URL must be ws:// or wss://");
  }
  if (request.authority.empty()) return fail("cloud URL without host");
  const net::HostPort hp = net::split_authority(request.authority);
  if (hp.host.empty()) return fail("cloud URL without host");
  const std::uint16_t port = hp.port.value_or(default_port);

  const Instant deadline = Steady::now() + timeout;
  auto addresses = net::resolve_host(hp.host, port);
  if (!addresses) return std::unexpected(addresses.error().wrap("resolve " + hp.host));
  if (addresses->empty()) return fail("no address for " + hp.host);

  auto fd = net::connect_each(*addresses, deadline, [] { return Steady::now(); }, net::tcp_connect);
  if (!fd) return std::unexpected(fd.error());

  int one = 1;
  (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // One time-out for every read and write of the handshakes, never below 100 ms.
  const nanoseconds handshake_wait = net::connect_try_timeout(deadline, Steady::now());
  if (auto r = net::set_socket_timeouts(*fd, handshake_wait, handshake_wait); !r) {
    ::close(*fd);
    return std::unexpected(r.error());
  }

  std::shared_ptr<net::TlsClientConfig> config;
  if (tls) {
    auto c = net::TlsClientConfig::from_pem(roots_pem);
    if (!c) {
      ::close(*fd);
      return std::unexpected(c.error());
    }
    config = std::move(*c);
  }
  auto ws = net::WebSocket::handshake(*fd, std::move(config), hp.host, request, handshake_wait, handshake_wait);
  if (!ws) return fail(handshake_error_text(ws.error()));
  if (auto r = ws->set_timeouts(kStreamReadTimeout, kStreamWriteTimeout); !r) return std::unexpected(r.error());
  return std::move(*ws);
}

}  // namespace talvex
