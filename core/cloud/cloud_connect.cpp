/*
 * Opens the WebSocket for one stream and refuses plain ws to anything but the loopback interface.
 * The URL is checked first, then, for ws, the host name and every resolved address, all before a
 * connection is tried. Until the descriptor is handed to the handshake, failures after connecting
 * must close it here. The socket time-outs set for the handshake are replaced by the streaming
 * ones at the end.
 */
#include "core/cloud/cloud_connect.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvex {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

namespace {

bool is_loopback_address(const net::SocketAddress& a) {
  if (a.addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Before any lookup: only these names can stand for the loopback interface.
bool may_be_loopback_host(const std::string& host) {
  // An exact match: another name is refused even if it would resolve to 127.0.0.1.
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  return false;
}

}  // namespace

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
  // The access token travels in the first message: in clear only over the loopback interface.
  if (!tls && !may_be_loopback_host(hp.host)) return fail(std::string(kPlainWsLoopbackOnly));

  // Taken before the lookup, so a slow lookup leaves less time for connecting.
  const Instant deadline = Steady::now() + timeout;
  auto addresses = net::resolve_host(hp.host, port);
  if (!addresses) return std::unexpected(addresses.error().wrap("resolve " + hp.host));
  if (addresses->empty()) return fail("no address for " + hp.host);
  // The name alone is not enough, since the resolver decides what localhost means. The whole list
  // goes to connect_each, so a single outside address refuses it.
  if (!tls && !std::ranges::all_of(*addresses, is_loopback_address)) return fail(std::string(kPlainWsLoopbackOnly));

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
  // With reads that wait 15 ms at most, the I/O loop gets back to its queued commands even when
  // the server is silent.
  if (auto r = ws->set_timeouts(kStreamReadTimeout, kStreamWriteTimeout); !r) return std::unexpected(r.error());
  return std::move(*ws);
}

}  // namespace talvex
