/*
 * Two servers that let a test script play the far end of a WebSocket connection. WsServer does the
 * upgrade with Beast and gives the script a peer that speaks in messages; RawListener gives it the
 * bare socket, for which raw_accept_upgrade and raw_frame make the bytes by hand. Both run one
 * accept thread and one thread for each connection, with blocking calls throughout. Their
 * destructors wake these threads by shutting the sockets down and then join them, so a script has
 * to return when its reads or writes fail.
 */
#include "tests/support/ws_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <csignal>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "core/net/websocket.h"

namespace talvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Writes to a connection the client has dropped fail instead of ending the test program.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// A template, so that one peer serves both plain and TLS streams. It keeps a reference: the stream
// must outlive it.
template <class Stream>
class BeastPeer final : public WsPeer {
 public:
  explicit BeastPeer(Stream& ws) : ws_(ws) {
    // Beast calls this from inside a read, so after ping() the script must call read() for
    // pong_seen to change.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong_seen = true;
    });
  }
  std::optional<WsFrame> read() override {
    if (gone_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      gone_ = true;
      // This error means the client sent a close frame. A connection that just breaks off leaves
      // client_close as it was.
      if (ec == websocket::error::closed) {
        client_close = ws_.reason().code;
        client_close_reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      }
      return std::nullopt;
    }
    return WsFrame{!ws_.got_text(), beast::buffers_to_string(buf.data())};
  }
  bool send_text(const std::string& text) override { return write(true, text); }
  bool send_binary(const std::string& bytes) override { return write(false, bytes); }
  bool send_fragments(const std::vector<std::string>& parts) override {
    beast::error_code ec;
    ws_.text(true);
    // Only the last part carries the final flag: three parts go out with false, false, true. An
    // empty list sends nothing and returns true.
    for (std::size_t i = 0; i < parts.size() && !ec; ++i)
      ws_.write_some(i + 1 == parts.size(), asio::buffer(parts[i]), ec);
    return !ec;
  }
  bool ping(const std::string& payload) override {
    beast::error_code ec;
    // A control frame holds at most 125 bytes, and c_str() ends the payload at its first zero
    // byte.
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
    return !ec;
  }
  bool close(std::uint16_t code, const std::string& reason) override {
    beast::error_code ec;
    websocket::close_reason why;
    // The code takes two of a control frame's 125 bytes, which leaves 123 for the reason.
    why.code = code;
    why.reason = reason;
    // Beast waits for the client's answering close frame (and then for the end of the connection).
    ws_.close(why, ec);
    // Whether the client answered is reported here; the return value is true either way. Later
    // reads return nothing.
    close_answered = !ec;
    gone_ = true;
    return true;
  }

 private:
  bool write(bool text, const std::string& data) {
    beast::error_code ec;
    // Sets the kind of the next message, and so must come before the write.
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  Stream& ws_;
  bool gone_ = false;
};

std::shared_ptr<asio::ssl::context> server_tls(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace

// io is declared before the acceptor that is built on it, and is destroyed after it. It is never
// run, since all the calls block. mu guards fds and threads.
struct WsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
  Script script;
  std::thread accept_thread;
  std::mutex mu;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
};

WsServer::WsServer(Script script, std::optional<TestCert> tls, const std::string& bind, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) impl_->tls = server_tls(*tls);
  tcp::endpoint ep(asio::ip::make_address(bind), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a test bind a fixed port again soon after an earlier server used it.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns. With port 0 the kernel chooses, and port() tells which.
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([this] {
    Impl& s = *impl_;
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(s.io);
      s.acceptor.accept(sock, ec);
      // The destructor's shutdown makes accept fail; stop covers a connection that slipped in just
      // before.
      if (ec || s.stop) return;
      ++connections_;
      std::lock_guard lock(s.mu);
      // Read before the move below, which leaves sock without a handle.
      s.fds.push_back(sock.native_handle());
      s.threads.emplace_back([&s, sock = std::move(sock)]() mutable {
        beast::error_code ec2;
        try {
          // The upgrade and the script, the same over TLS or plain TCP.
          auto serve = [&](auto& ws) {
            // 64u << 20 is 67,108,864 bytes, above Beast's default of 16 MiB, so large messages
            // get through.
            ws.read_message_max(64u << 20);
            beast::http::request<beast::http::string_body> req;
            beast::flat_buffer buf;
            // The upgrade request is read here and not by accept(), so that the script can see its
            // target.
            beast::http::read(ws.next_layer(), buf, req, ec2);
            if (ec2) return;
            ws.accept(req, ec2);
            if (ec2) return;
            BeastPeer peer(ws);
            peer.target = std::string(req.target());
            s.script(peer);
          };
          if (s.tls) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *s.tls);
            // The TLS handshake has to finish before the HTTP upgrade can be read through it.
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec2);
            if (ec2) return;
            serve(ws);
          } else {
            websocket::stream<tcp::socket> ws(std::move(sock));
            serve(ws);
          }
        } catch (const std::exception&) {
          // A connection torn down by the test's end.
        }
      });
    }
  });
}

WsServer::~WsServer() {
  // The order matters: the flag first, then the shutdown that wakes accept, then the join. After
  // that no new connection can be added, so the lists are final.
  impl_->stop = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock and joined outside it, so that no thread is waited for with mu
    // held.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

RawListener::RawListener(Script script, std::optional<TestCert> tls) : script_(std::move(script)), tls_(std::move(tls)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        // A connection accepted during the stop is in no list yet, so it is closed here.
        if (fd >= 0) ::close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        if (tls_) {
          asio::io_context io;
          auto ctx = server_tls(*tls_);
          tcp::socket sock(io);
          // The stream closes its own duplicate, while fd stays open for the destructor to close.
          sock.assign(tcp::v4(), ::dup(fd));
          beast::ssl_stream<tcp::socket> stream(std::move(sock), *ctx);
          beast::error_code ec;
          stream.handshake(asio::ssl::stream_base::server, ec);
          // The script gets the bare socket, so what it sends does not pass through the TLS
          // stream. The stream stays alive until the script returns.
          if (!ec) script_(fd);
          return;
        }
        script_(fd);
      });
    }
  });
}

RawListener::~RawListener() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu_);
    // Closed only after the joins: a script still running could otherwise use a number already
    // given to another file.
    for (int fd : fds_) ::close(fd);
  }
  ::close(listen_fd_);
}

void hold_open(int fd) {
  // Returns once the listener shuts the socket down (or the peer goes).
  char buf[4096];
  for (;;) {
    // Incoming bytes are dropped; 0 is the end of the connection and a negative value an error.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
  }
}

bool raw_accept_upgrade(int fd, const std::string& then) {
  std::string got;
  char buf[4096];
  // The request may arrive in pieces, so reading goes on until the blank line that ends the
  // headers.
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string tag = "Sec-WebSocket-Key: ";
  const auto at = got.find(tag) + tag.size();
  const std::string key = got.substr(at, got.find("\r\n", at) - at);
  // What is in then leaves in the same send as the answer, so a client may receive its first
  // frames together with the upgrade.
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + net::websocket_accept_key(key) + "\r\n\r\n" + then;
  // MSG_NOSIGNAL turns a dropped connection into a false result and not a signal.
  return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

// first is the final flag and opcode together, as 0x81 for a whole text message. Nothing is
// checked, so a test can send a frame that breaks the protocol.
std::string raw_frame(std::uint8_t first, const std::string& payload, bool masked) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>((masked ? 0x80 : 0) | n));
  } else {
    // 126 announces a two-byte length, high byte first: 300 becomes 126, 1, 44. Payloads must stay
    // below 65,536 bytes.
    f.push_back(static_cast<char>((masked ? 0x80 : 0) | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  }
  if (masked) f.append(std::string(4, '\0'));
  return f + payload;
}

}  // namespace talvex::test
