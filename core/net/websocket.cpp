/*
 * A WebSocket client over TCP or TLS. A URL is split into authority and target, the host resolved,
 * and the addresses tried in turn until one connects; WebSocket::handshake then takes the
 * descriptor, runs TLS if a configuration is given, and performs the HTTP upgrade. After that,
 * frames pass through Impl, which holds the receive buffer, a half-built fragmented message and
 * the flags for a sent or received close and broken directions. Sockets are driven without
 * blocking, and waits go through poll against a deadline. A time-out on reading leaves the
 * buffered state intact; a failed frame write ends sending for good.
 */
#include "core/net/websocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/runtime/utf8.h"

namespace talvex::net {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

namespace {

// Changes only A to Z, whatever the locale; other bytes pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Whether a comma-separated list of tokens holds the token, compared without case.
bool has_token(std::string_view list, std::string_view token) {
  // Only the list is lowered, so the token must be passed in lower case. "keep-alive, Upgrade"
  // holds "upgrade" once the blank after the comma is trimmed.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (lower_ascii(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The longest start of s within max bytes that ends on a character boundary.
std::string utf8_prefix_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Steps back while the byte at the cut is a continuation byte. With max 123 and a two-byte
  // character at positions 122 and 123, the cut moves to 122 and the character is left out whole.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters for every three bytes begun: 16 bytes give 24, a 20-byte digest gives 28.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Takes errors off the thread's OpenSSL queue, oldest first, until it is empty, so they are not
// mistaken for the failure of a later call.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    e = ERR_get_error();
  }
  return text.empty() ? "unknown TLS failure" : text;
}

int poll_ms(nanoseconds left) {
  // Never negative, because poll takes a negative time-out as waiting without end.
  if (left <= nanoseconds::zero()) return 0;
  // Rounded up: 0.3 ms becomes 1 ms. Rounding down would give 0 and make the callers' loops spin
  // until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000'000LL));
}

timeval to_timeval(nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A positive time below a microsecond is raised to one, because a zero timeval means no time-out
  // at all to the socket.
  if (us <= 0 && d > nanoseconds::zero()) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// URLs and addresses

Result<RequestUrl> parse_request_url(std::string_view text) {
  if (text.empty()) return fail("empty string");
  // Blanks, CR, LF and other control characters are refused up front: the handshake pastes
  // authority and target into the request head, where a line break would start a new field.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return fail("invalid uri character");
  RequestUrl out;
  std::string_view rest = text;
  // Without "://" scheme and authority stay empty and the whole text is read as the target.
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, p);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return fail("invalid scheme");
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
    out.scheme = std::string(scheme);
    rest.remove_prefix(p + 3);
    // The authority ends at the first "/", "?" or "#". From "user@h:80?x=1#top" come the authority
    // "h:80" and the target "/?x=1".
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // User information is dropped up to the last "@", so it reaches neither the Host field nor the
    // connection.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.authority = std::string(authority);
  }
  // A fragment is meant for the client alone and is not sent.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  out.target = rest.empty() ? "/" : std::string(rest);
  // A request target must start with a slash, so a query right after the authority gets one. The
  // line above has made sure that the target is not empty.
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

// Takes a port off the end only when it is surely one. "h:8443" gives h and 8443, "[::1]:443"
// gives ::1 and 443, and a bare "::1" stays a host without a port.
HostPort split_authority(std::string_view authority) {
  HostPort hp;
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = authority.substr(colon + 1);
    unsigned long v = 0;
    // At most five digits, so a port that counts cannot overflow the sum; the range test below
    // then refuses values such as 70000.
    bool digits = !after.empty() && after.size() <= 5;
    for (char c : after) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    // An IPv6 literal without brackets has colons of its own; only a port after "]" or in a name counts.
    const bool bracketed_or_name = authority.find(':') == colon || (colon > 0 && authority[colon - 1] == ']');
    if (digits && v <= 65535 && bracketed_or_name) {
      hp.port = static_cast<std::uint16_t>(v);
      host = authority.substr(0, colon);
    }
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  hp.host = std::string(host);
  return hp;
}

// Expects an IPv6 address without brackets, as split_authority leaves it. The copy gives inet_pton
// the terminating NUL it needs.
bool is_ip_literal(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The time left, but never less than kMinConnectTry, even when the deadline has passed. Each
// address thus gets a real attempt, and connecting may end later than the deadline.
nanoseconds connect_try_timeout(Instant deadline, Instant now) {
  const nanoseconds remaining = deadline > now ? nanoseconds(deadline - now) : nanoseconds::zero();
  return remaining > kMinConnectTry ? remaining : nanoseconds(kMinConnectTry);
}

std::string SocketAddress::text() const {
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  // The numeric flags keep this from asking a name server just to print an address.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // An IPv6 address goes in brackets, as in "[::1]:443", so its colons cannot be confused with the
  // one before the port.
  return addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Keeps the order in which the resolver returns the addresses; connect_each tries them in the
// order it is given.
Result<std::vector<SocketAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, since otherwise the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // EAI_SYSTEM only says that the reason is in errno; the other codes have texts of their own.
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // A longer address would be copied past the end of the storage.
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Returns the first descriptor that connects. When all attempts fail, only the last error is kept;
// an empty list gives "no address".
Result<int> connect_each(const std::vector<SocketAddress>& addresses, Instant deadline,
                         const std::function<Instant()>& now,
                         const std::function<Result<int>(const SocketAddress&, nanoseconds)>& try_one) {
  Result<int> last = fail("no address");
  for (const auto& a : addresses) {
    // The clock is read again before each attempt, so time spent on one address is missing from
    // the next: with 10 s in all and 4 s used, 6 s remain, subject to the minimum.
    last = try_one(a, connect_try_timeout(deadline, now()));
    if (last) return last;
  }
  return last;
}

// Starts a non-blocking connect and waits in poll, so the time-out is ours and not the system's.
// The descriptor returned stays non-blocking and belongs to the caller; on failure it is closed
// here.
Result<int> tcp_connect(const SocketAddress& address, nanoseconds timeout) {
  int fd = ::socket(address.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  const auto deadline = Steady::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, poll_ms(deadline - Steady::now()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (rc == 0) {
      // poll may wake slightly before the steady clock reaches the deadline, so an early wake-up
      // goes round again.
      if (Steady::now() < deadline) continue;
      ::close(fd);
      return fail("connection timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable only means that the attempt is over. SO_ERROR tells whether it succeeded;
    // skipping it would return a refused connection as a good one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return fail(std::strerror(err));
    }
    return fd;
  }
}

// Sets the receive time-out first; if the send time-out then fails, the first one stays in force.
Result<void> set_socket_timeouts(int fd, nanoseconds recv, nanoseconds send) {
  timeval r = to_timeval(recv);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return fail(std::strerror(errno));
  timeval s = to_timeval(send);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) != 0) return fail(std::strerror(errno));
  return {};
}

// ---------------------------------------------------------------------------------------------------
// TLS configuration

Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::from_pem(std::string_view roots_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("TLS setup: " + openssl_error_text());
  // From here the configuration owns the context, so the early returns below free it.
  std::shared_ptr<TlsClientConfig> cfg(new TlsClientConfig(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes the handshake fail when the server's certificate does not lead to one of the given
  // roots; a client context does not insist on that by default.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the TCP connection without close_notify reads as an end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write report progress record by record, and the moving buffer allows a
  // retry from another address, which suits the loop in write_all.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Only the roots we were given: a fresh store, never the system's paths.
  X509_STORE* store = X509_STORE_new();
  if (!store) return fail("TLS setup: " + openssl_error_text());
  // The context takes ownership of the store, so it is not freed here, though certificates are
  // still added through the pointer.
  SSL_CTX_set_cert_store(ctx, store);
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  if (!bio) return fail("TLS setup: " + openssl_error_text());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes a reference of its own, so ours is released right after.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  return cfg;
}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

// ---------------------------------------------------------------------------------------------------
// Transport: one socket, optionally under TLS, with waits bounded by the time-outs.

namespace {

constexpr auto kCloseLinger = std::chrono::milliseconds(100);

enum class IoStatus { Ok, Timeout, Eof, Error };
// For a write, n is what had gone out before the failure. The error text is filled only for Error;
// Timeout and Eof leave it empty.
struct IoOutcome {
  IoStatus status = IoStatus::Ok;
  std::size_t n = 0;
  std::string error;
};

}  // namespace

// The connection's whole state, owning both descriptor and SSL object. Sending stops after
// close_sent or write_broken, and reading after close_received or read_broken. A read that merely
// timed out sets none of these flags and can be repeated.
struct WebSocket::Impl {
  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<TlsClientConfig> tls;  // keeps the context alive under the SSL object
  nanoseconds recv_timeout{std::chrono::seconds(10)};
  nanoseconds send_timeout{std::chrono::seconds(10)};
  WsLimits limits;

  std::string rbuf;  // bytes read but not yet used
  // Start of the unread bytes in rbuf. Moving it is cheaper than erasing after each frame; fill
  // drops the used part now and then.
  std::size_t rpos = 0;
  // A fragmented message being put together.
  std::optional<WsKind> frag_kind;
  // Meaningful only while frag_kind is set.
  std::string frag;
  // Stays set even if sending the close failed, so a second close is not attempted.
  bool close_sent = false;
  bool close_received = false;
  // A frame cut short ends writing; reads go on, since the peer's reason may still be waiting.
  bool write_broken = false;
  bool read_broken = false;

  std::optional<WsError> tls_connect(const std::string& host);

  ~Impl() {
    // Comes before the write side is shut, as close_notify still has to go out. After a fatal
    // error the SSL object must not be used for a shutdown.
    if (ssl && !write_broken && !read_broken) SSL_shutdown(ssl);  // close_notify, best effort
    if (fd >= 0 && close_sent && !close_received && !read_broken) {
      // Closing with the peer's answer unread would reset the connection, and a reset can take our
      // last frames (the cancel, the close) with it: let the peer finish first, briefly.
      ::shutdown(fd, SHUT_WR);
      const Instant until = Steady::now() + kCloseLinger;
      char buf[4096];
      for (;;) {
        // Under TLS these are raw records, read past the SSL object; nobody needs their content
        // any more.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, poll_ms(until - Steady::now())) <= 0 && Steady::now() >= until) break;
      }
    }
    // SSL_set_fd does not hand over the descriptor, so it is closed separately.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits for the socket; false when the time ran out.
  bool wait(short events, Instant deadline, std::string& error) {
    for (;;) {
      pollfd p{fd, events, 0};
      // The time left is worked out anew each round, so signals cannot stretch the wait.
      int rc = ::poll(&p, 1, poll_ms(deadline - Steady::now()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        error = std::strerror(errno);
        return true;  // the next call reports the failure
      }
      if (rc == 0 && Steady::now() >= deadline) return false;
    }
  }

  // Returns as soon as some bytes are there, not when the buffer is full.
  IoOutcome read_some(char* buf, std::size_t n, Instant deadline) {
    for (;;) {
      std::string werr;
      if (ssl) {
        // SSL_get_error also looks at the thread's error queue; an old entry would turn a plain
        // "want read" into a failure.
        ERR_clear_error();
        // SSL_read takes an int, so larger sizes are capped at 1 << 30.
        int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        if (r > 0) return {IoStatus::Ok, static_cast<std::size_t>(r), {}};
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return {IoStatus::Eof, 0, {}};
        // TLS may have to write in order to read, and the other way round, so the direction to
        // wait for comes from OpenSSL and not from the call being made.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, werr)) return {IoStatus::Timeout, 0, {}};
          continue;
        }
        if (e == SSL_ERROR_SYSCALL && errno == 0) return {IoStatus::Eof, 0, {}};
        std::string text = e == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno)) : "TLS error: " + openssl_error_text();
        return {IoStatus::Error, 0, text};
      }
      // MSG_DONTWAIT leaves the waiting to poll, where the deadline applies, even on a blocking
      // descriptor.
      ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
      if (r > 0) return {IoStatus::Ok, static_cast<std::size_t>(r), {}};
      if (r == 0) return {IoStatus::Eof, 0, {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Error, 0, std::strerror(errno)};
      if (!wait(POLLIN, deadline, werr)) return {IoStatus::Timeout, 0, {}};
    }
  }

  IoOutcome write_all(std::string_view data) {
    // One deadline for all the data, so a peer that takes a few bytes at a time does not renew it.
    const Instant deadline = Steady::now() + send_timeout;
    std::size_t done = 0;
    while (done < data.size()) {
      std::string werr;
      if (ssl) {
        ERR_clear_error();
        int w = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30)));
        if (w > 0) {
          done += static_cast<std::size_t>(w);
          continue;
        }
        int e = SSL_get_error(ssl, w);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, werr)) return {IoStatus::Timeout, done, {}};
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return {IoStatus::Eof, done, {}};
        // With errno at zero, EPIPE stands in, so that the text does not read like a success.
        return {IoStatus::Error, done,
                e == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno ? errno : EPIPE)) : "TLS error: " + openssl_error_text()};
      }
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process.
      ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) {
        done += static_cast<std::size_t>(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Error, done, std::strerror(errno)};
      if (!wait(POLLOUT, deadline, werr)) return {IoStatus::Timeout, done, {}};
    }
    return {IoStatus::Ok, done, {}};
  }

  // Builds header, mask and masked payload in one string and writes it whole; callers check
  // close_sent and write_broken beforehand.
  std::expected<void, WsError> send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // The longest header is 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    // The high bit marks the final frame: messages are not fragmented on the way out.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      // Lengths from 126 to 65535 use two more bytes, high byte first: 300 goes out as 126, 0x01,
      // 0x2C.
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>((n >> 8) & 0xFF));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    unsigned char mask[4];
    // The protocol demands a fresh, unpredictable mask for each client frame. Nothing has been
    // written yet when this fails, so the connection is not marked broken.
    if (RAND_bytes(mask, 4) != 1) return std::unexpected(WsError{WsErrorKind::Tls, "no random bytes for the frame mask"});
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = frame.size();
    frame.append(payload);
    // The mask index counts from the start of the payload, not of the frame.
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
    IoOutcome out = write_all(frame);
    if (out.status == IoStatus::Ok) return {};
    // Part of the frame may already be out, and the peer would take whatever followed as the rest
    // of it. So even a time-out ends sending.
    write_broken = true;
    if (out.status == IoStatus::Timeout) return std::unexpected(WsError{WsErrorKind::WouldBlock, "write timed out (WouldBlock)"});
    if (out.status == IoStatus::Eof) return std::unexpected(WsError{WsErrorKind::Closed, "connection closed"});
    return std::unexpected(WsError{WsErrorKind::Io, out.error});
  }

  // Fills the buffer with at least one more byte; false with the error when nothing came.
  std::optional<WsError> fill(Instant deadline) {
    // Bytes already used are dropped first. They are moved only when they exceed 64 KiB and make
    // up over half the buffer: with 70000 of 100000 used, 30000 are moved down.
    if (rpos > 0 && rpos == rbuf.size()) {
      rbuf.clear();
      rpos = 0;
    } else if (rpos > (1u << 16) && rpos * 2 > rbuf.size()) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
    char buf[16384];
    IoOutcome in = read_some(buf, sizeof buf, deadline);
    switch (in.status) {
      case IoStatus::Ok:
        rbuf.append(buf, in.n);
        return std::nullopt;
      case IoStatus::Timeout:
        // Neither flag nor buffer is touched, so the next read continues inside the same frame.
        return WsError{WsErrorKind::WouldBlock, "read timed out (WouldBlock)"};
      case IoStatus::Eof:
        read_broken = true;
        // After a close in either direction the end of the stream is expected; before one it is an
        // error.
        if (close_sent || close_received) return WsError{WsErrorKind::Closed, "connection closed"};
        return WsError{WsErrorKind::Protocol, "connection reset without closing handshake"};
      case IoStatus::Error:
        read_broken = true;
        return WsError{WsErrorKind::Io, in.error};
    }
    return std::nullopt;
  }

  // Tells the peer why with a close frame, if one can still be sent, then ends both directions.
  // The error is returned for the caller to pass on.
  WsError protocol_error(std::uint16_t code, std::string text, WsErrorKind kind = WsErrorKind::Protocol) {
    if (!close_sent && !write_broken) {
      // The code travels high byte first: 1002 is 0x03, 0xEA.
      std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      (void)send_frame(0x8, payload);
      close_sent = true;
    }
    read_broken = write_broken = true;
    return WsError{kind, std::move(text)};
  }

  // Returns the next whole message, control frames included. A message in progress is kept in rbuf
  // and frag, so after a time-out the next call picks it up where it stopped.
  std::expected<WsMessage, WsError> read_message() {
    if (read_broken || close_received) return std::unexpected(WsError{WsErrorKind::Closed, "connection closed"});
    // One deadline for the whole call, however many frames or fragments it takes.
    const Instant deadline = Steady::now() + recv_timeout;
    for (;;) {
      // One whole frame in the buffer?
      const std::size_t avail = rbuf.size() - rpos;
      // Points into rbuf, which fill may move or grow; that is why the loop starts over after each
      // fill.
      const auto* p = reinterpret_cast<const unsigned char*>(rbuf.data() + rpos);
      bool have_frame = false;
      std::size_t header = 0;
      std::uint64_t len = 0;
      // The first two bytes settle how long the header is: a second byte of 0x7E means code 126
      // and no mask, hence 4 bytes.
      if (avail >= 2) {
        header = 2;
        // The 7-bit code says which length form follows; a 16-bit length of 127 is a length.
        const unsigned code = p[1] & 0x7F;
        len = code;
        if (code == 126) header = 4;
        if (code == 127) header = 10;
        if (p[1] & 0x80) header += 4;
        if (avail >= header) {
          if (code == 126) len = (std::uint64_t{p[2]} << 8) | p[3];
          if (code == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          }
          // Judged from the header alone, so an oversized frame is refused before its payload is
          // collected.
          if (len > limits.max_frame)
            return std::unexpected(protocol_error(1009, "frame too long: " + std::to_string(len) + " bytes, limit " +
                                                            std::to_string(limits.max_frame), WsErrorKind::Capacity));
          // Subtracting cannot wrap, since avail is at least header here; adding header to a
          // 64-bit length could.
          have_frame = avail - header >= len;
        }
      }
      if (!have_frame) {
        if (auto err = fill(deadline)) return std::unexpected(*err);
        continue;
      }
      const bool fin = p[0] & 0x80;
      const std::uint8_t rsv = p[0] & 0x70;
      const std::uint8_t opcode = p[0] & 0x0F;
      const bool masked = p[1] & 0x80;
      std::string payload(rbuf.data() + rpos + header, static_cast<std::size_t>(len));
      rpos += header + static_cast<std::size_t>(len);
      // These bits belong to extensions, and the handshake refuses any, so they must be zero.
      if (rsv) return std::unexpected(protocol_error(1002, "reserved bits set in a frame"));
      if (masked) return std::unexpected(protocol_error(1002, "masked frame from the server"));
      // Control frames may arrive between the fragments of a message; this branch leaves frag and
      // frag_kind alone.
      if (opcode >= 0x8) {
        if (!fin || len > 125) return std::unexpected(protocol_error(1002, "fragmented or oversized control frame"));
        if (opcode == 0x9) {
          if (!close_sent && !write_broken) {
            // The pong carries the ping's payload back. The ping is still returned, so the caller
            // sees it but need not answer.
            if (auto s = send_frame(0xA, payload); !s) return std::unexpected(s.error());
          }
          return WsMessage{WsKind::Ping, std::move(payload), std::nullopt, {}};
        }
        if (opcode == 0xA) return WsMessage{WsKind::Pong, std::move(payload), std::nullopt, {}};
        if (opcode == 0x8) {
          WsMessage m{WsKind::Close, {}, std::nullopt, {}};
          // A payload is either empty or starts with a two-byte code, so a single byte cannot be
          // right.
          if (payload.size() == 1) return std::unexpected(protocol_error(1002, "close frame with a one-byte payload"));
          if (payload.size() >= 2) {
            // 0x03, 0xE8 reads as 1000. The unsigned casts keep bytes from 0x80 up from being
            // sign-extended.
            m.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                      static_cast<unsigned char>(payload[1]));
            if (!websocket_close_code_valid(*m.close_code))
              return std::unexpected(protocol_error(1002, "invalid close code " + std::to_string(*m.close_code)));
            m.close_reason = payload.substr(2);
            if (!utf8_valid(m.close_reason)) return std::unexpected(protocol_error(1007, "close reason is not UTF-8"));
          }
          // Set only after the checks, so that a malformed close is answered through
          // protocol_error with its own code.
          close_received = true;
          // The close is answered before the connection goes: the peer's code echoed, no reason.
          if (!close_sent && !write_broken) {
            std::string reply;
            if (m.close_code) reply = {static_cast<char>(*m.close_code >> 8), static_cast<char>(*m.close_code & 0xFF)};
            (void)send_frame(0x8, reply);
            close_sent = true;
          }
          return m;
        }
        return std::unexpected(protocol_error(1002, "unknown control opcode " + std::to_string(opcode)));
      }
      if (opcode == 0x0) {
        if (!frag_kind) return std::unexpected(protocol_error(1002, "continuation frame without a message"));
        // Checked before appending, so frag never grows past the limit.
        if (frag.size() + payload.size() > limits.max_message)
          return std::unexpected(protocol_error(1009, "message too long", WsErrorKind::Capacity));
        frag += payload;
        if (!fin) continue;
        WsMessage m{*frag_kind, std::move(frag), std::nullopt, {}};
        // A moved-from string has no promised content, so it is cleared before the next message.
        frag.clear();
        frag_kind.reset();
        // Checked on the joined message, because a character may be split between two fragments.
        if (m.kind == WsKind::Text && !utf8_valid(m.data)) return std::unexpected(protocol_error(1007, "text message is not UTF-8"));
        return m;
      }
      if (opcode != 0x1 && opcode != 0x2) return std::unexpected(protocol_error(1002, "unknown data opcode " + std::to_string(opcode)));
      // While a message is open, only continuation and control frames may follow.
      if (frag_kind) return std::unexpected(protocol_error(1002, "new message inside a fragmented one"));
      const WsKind kind = opcode == 0x1 ? WsKind::Text : WsKind::Binary;
      if (payload.size() > limits.max_message)
        return std::unexpected(protocol_error(1009, "message too long", WsErrorKind::Capacity));
      if (!fin) {
        frag_kind = kind;
        frag = std::move(payload);
        continue;
      }
      if (kind == WsKind::Text && !utf8_valid(payload)) return std::unexpected(protocol_error(1007, "text message is not UTF-8"));
      return WsMessage{kind, std::move(payload), std::nullopt, {}};
    }
  }
};

namespace {

// Sixteen random bytes as 24 characters; an empty string means that no random bytes were to be
// had, and the handshake stops on it.
std::string handshake_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return base64(raw, sizeof raw);
}

}  // namespace

// Serves both directions: read_message refuses a peer's code that fails here, and close leaves
// such a code out.
bool websocket_close_code_valid(std::uint16_t code) {
  // 1004 is reserved; 1005, 1006 and 1015 stand for "no code", "dropped" and "TLS failed" locally and
  // never travel in a frame; 1012-1014 are registered with IANA (restart, try later, bad gateway) and
  // servers do send them; 1016-2999 are unassigned and 3000-4999 belong to registered and private use.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Hashes the key as the text that was sent, not decoded back to bytes. The handshake compares the
// result with the server's answer, which shows that the server understood this very request.
std::string websocket_accept_key(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

// The TLS handshake, each wait bounded by the time-out of its direction.
std::optional<WsError> WebSocket::Impl::tls_connect(const std::string& host) {
  Impl& s = *this;
  s.ssl = SSL_new(s.tls->ctx());
  if (!s.ssl) return WsError{WsErrorKind::Tls, "TLS error: " + openssl_error_text()};
  SSL_set_fd(s.ssl, s.fd);
  // The expected name is set before SSL_connect, so it is checked during the handshake. The chain
  // alone would let any certificate issued under the roots pass for this host.
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  if (is_ip_literal(host)) {
    // No server name for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return WsError{WsErrorKind::Tls, "TLS error: bad IP address " + host};
  } else {
    // Sends the server name, so that a server with several sites can choose the right certificate.
    SSL_set_tlsext_host_name(s.ssl, host.c_str());
    // A "*" must be a whole label; a pattern such as "w*.example" does not match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s.ssl, host.c_str()) != 1) return WsError{WsErrorKind::Tls, "TLS error: bad host name " + host};
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(s.ssl);
    if (r == 1) return std::nullopt;
    int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const bool reading = e == SSL_ERROR_WANT_READ;
      std::string werr;
      if (!s.wait(reading ? POLLIN : POLLOUT, Steady::now() + (reading ? s.recv_timeout : s.send_timeout), werr))
        return WsError{WsErrorKind::WouldBlock, "TLS handshake timed out (WouldBlock)"};
      continue;
    }
    // Keeps the destructor from calling SSL_shutdown on a failed handshake.
    s.read_broken = s.write_broken = true;
    // Asked first, because the verify result says more than the general handshake error would.
    long verify = SSL_get_verify_result(s.ssl);
    if (verify != X509_V_OK)
      return WsError{WsErrorKind::Tls, std::string("TLS error: certificate verify failed: ") +
                                           X509_verify_cert_error_string(verify)};
    if (e == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return WsError{WsErrorKind::Tls, errno ? "TLS error: " + std::string(std::strerror(errno))
                                             : "TLS error: connection closed during the TLS handshake"};
    }
    return WsError{WsErrorKind::Tls, "TLS error: " + openssl_error_text()};
  }
}

std::expected<WebSocket, WsError> WebSocket::handshake(int fd, std::shared_ptr<TlsClientConfig> tls,
                                                       const std::string& host, const RequestUrl& url,
                                                       nanoseconds recv_timeout, nanoseconds send_timeout,
                                                       WsLimits limits) {
  auto s = std::make_unique<Impl>();
  // Impl owns the descriptor from here on, so each error return below also closes it.
  s->fd = fd;
  s->recv_timeout = recv_timeout;
  s->send_timeout = send_timeout;
  s->limits = limits;
  s->tls = std::move(tls);
  if (s->tls) {
    if (auto err = s->tls_connect(host)) return std::unexpected(*err);
  }

  const std::string key = handshake_key();
  if (key.empty()) return std::unexpected(WsError{WsErrorKind::Tls, "no random bytes for the handshake key"});
  // Target and authority go in as they are; this relies on parse_request_url having kept blanks
  // and control characters out.
  std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.authority +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                        key + "\r\n\r\n";
  IoOutcome w = s->write_all(request);
  if (w.status == IoStatus::Timeout) return std::unexpected(WsError{WsErrorKind::WouldBlock, "write timed out (WouldBlock)"});
  if (w.status != IoStatus::Ok)
    return std::unexpected(WsError{WsErrorKind::Io, w.error.empty() ? "connection closed during the handshake" : w.error});

  // The answer's head; each read waits at most the receive time-out.
  constexpr std::size_t kMaxHead = 16 * 1024;
  std::size_t head_end = std::string::npos;
  // Searched from the start each time, so a separator split between two reads is found.
  while ((head_end = s->rbuf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before reading, so the buffer can reach 16384 + 4096 = 20480 bytes at most.
    if (s->rbuf.size() > kMaxHead) return std::unexpected(WsError{WsErrorKind::Http, "handshake answer too long"});
    char buf[4096];
    IoOutcome in = s->read_some(buf, sizeof buf, Steady::now() + s->recv_timeout);
    if (in.status == IoStatus::Timeout) return std::unexpected(WsError{WsErrorKind::WouldBlock, "read timed out (WouldBlock)"});
    if (in.status == IoStatus::Eof)
      return std::unexpected(WsError{WsErrorKind::Protocol, "connection closed during the handshake"});
    if (in.status == IoStatus::Error) return std::unexpected(WsError{WsErrorKind::Io, in.error});
    s->rbuf.append(buf, in.n);
  }
  const std::string head = s->rbuf.substr(0, head_end);
  // The server may send its first frames together with the head. They stay in rbuf, and
  // read_message begins at this position.
  s->rpos = head_end + 4;  // bytes after the head are frames already

  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // Nine characters of version and blank plus three digits make the minimum of 12.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
    return std::unexpected(WsError{WsErrorKind::Http, "bad handshake answer: " + status_line.substr(0, 80)});
  // The status code is the three digits after the version, then a space or the end of the line.
  const std::string status = status_line.substr(9, status_line.find(' ', 9) - 9);
  // Anything but 101 ends the attempt; redirects are not followed.
  if (status != "101") return std::unexpected(WsError{WsErrorKind::Http, "HTTP error: " + status.substr(0, 16)});
  bool upgrade = false, connection = false, accept_ok = false;
  int upgrade_fields = 0, accept_fields = 0;
  std::string extra;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string_view line(head.data() + pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    // A line without a colon is passed over rather than refused.
    if (colon == std::string_view::npos) continue;
    const std::string name = lower_ascii(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    // Repeated fields read as one list, which is then no longer "websocket" alone.
    if (name == "upgrade") {
      ++upgrade_fields;
      upgrade = lower_ascii(value) == "websocket";
    }
    // A list of tokens, possibly spread over several fields: "upgrade" must be one of them.
    if (name == "connection" && has_token(value, "upgrade")) connection = true;
    if (name == "sec-websocket-accept") {
      ++accept_fields;
      accept_ok = value == websocket_accept_key(key);
    }
    // The request offers neither extensions nor subprotocols, so a server that names one is
    // answering something we did not ask.
    if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") extra = name;
  }
  if (!upgrade || upgrade_fields > 1) return std::unexpected(WsError{WsErrorKind::Http, "missing \"Upgrade: websocket\" in the handshake answer"});
  if (!connection) return std::unexpected(WsError{WsErrorKind::Http, "missing \"Connection: upgrade\" in the handshake answer"});
  if (accept_fields == 0) return std::unexpected(WsError{WsErrorKind::Http, "missing Sec-WebSocket-Accept in the handshake answer"});
  if (accept_fields > 1) return std::unexpected(WsError{WsErrorKind::Http, "repeated Sec-WebSocket-Accept in the handshake answer"});
  if (!accept_ok) return std::unexpected(WsError{WsErrorKind::Http, "key mismatch in Sec-WebSocket-Accept"});
  if (!extra.empty()) return std::unexpected(WsError{WsErrorKind::Http, "the server chose a " + extra + " that was not offered"});
  return WebSocket(std::move(s));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from WebSocket holds no Impl: it may be destroyed or assigned to, but its other methods
// would follow a null pointer.
WebSocket::WebSocket(WebSocket&& o) noexcept = default;
// The Impl held until now is destroyed, which closes its connection.
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept = default;
WebSocket::~WebSocket() = default;

// The socket is set first, so when that fails the time-outs used for the poll waits stay as they
// were.
Result<void> WebSocket::set_timeouts(nanoseconds recv, nanoseconds send) {
  auto r = set_socket_timeouts(impl_->fd, recv, send);
  if (!r) return r;
  impl_->recv_timeout = recv;
  impl_->send_timeout = send;
  return {};
}

std::expected<WsMessage, WsError> WebSocket::read() { return impl_->read_message(); }

// The bytes are sent unchecked, so the caller must pass valid UTF-8, which the protocol requires
// of text messages.
std::expected<void, WsError> WebSocket::send_text(std::string_view text) {
  if (impl_->close_sent || impl_->write_broken) return std::unexpected(WsError{WsErrorKind::Closed, "connection closed"});
  return impl_->send_frame(0x1, text);
}

std::expected<void, WsError> WebSocket::send_binary(std::string_view bytes) {
  if (impl_->close_sent || impl_->write_broken) return std::unexpected(WsError{WsErrorKind::Closed, "connection closed"});
  return impl_->send_frame(0x2, bytes);
}

// Starts the closing handshake; reading may go on until the peer's close arrives. A reason given
// without a valid code is dropped, since in the frame it can only follow a code.
std::expected<void, WsError> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (impl_->close_sent || impl_->write_broken) return std::unexpected(WsError{WsErrorKind::Closed, "connection closed"});
  std::string payload;
  // A code that may not travel in a frame goes as a close without a code: 1005, for one, means just that.
  if (code && websocket_close_code_valid(*code)) {
    payload = {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
    // A control frame holds 125 bytes; the reason is cut whole characters at a time so it stays UTF-8.
    payload.append(utf8_prefix_bytes(utf8_lossy(reason), 123));
  }
  // Set before sending, so a failed attempt also counts and later sends report Closed.
  impl_->close_sent = true;
  return impl_->send_frame(0x8, payload);
}

// For watching the socket only; the descriptor stays owned by this object and must not be closed
// by the caller.
int WebSocket::fd() const { return impl_->fd; }

}  // namespace talvex::net
