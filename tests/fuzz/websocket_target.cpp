#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/net/websocket.h"
#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAcceptMark = "@@";

// The server's end: answers the opening handshake, sends the input, then reads until the client
// hangs up (so whatever the client answers has somewhere to go).
void serve(int fd, std::string_view data, bool raw_answer) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
  const auto at = request.find(kKeyField);
  FUZZ_CHECK(at != std::string::npos);
  const auto end = request.find("\r\n", at);
  const std::string accept = net::websocket_accept_key(request.substr(at + kKeyField.size(), end - at - kKeyField.size()));
  std::string answer;
  if (raw_answer) {
    // The input is the whole answer; "@@" stands for the right accept key.
    for (std::size_t i = 0; i < data.size();) {
      if (data.substr(i).starts_with(kAcceptMark)) {
        answer += accept;
        i += kAcceptMark.size();
      } else {
        answer += data[i++];
      }
    }
  } else {
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             accept + "\r\n\r\n" + std::string(data);
  }
  for (std::size_t off = 0; off < answer.size();) {
    const ssize_t n = ::write(fd, answer.data() + off, answer.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

// The recognition service's side of a stream: the first byte chooses between frames after a proper
// handshake answer (even) and a handshake answer of the input's own (odd).
void websocket_target(std::string_view data) {
  const bool raw_answer = !data.empty() && (static_cast<unsigned char>(data[0]) & 1);
  if (!data.empty()) data.remove_prefix(1);
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int server_fd = fds[1];
  std::thread server([&] { serve(server_fd, data, raw_answer); });
  FUZZ_CHECK(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);

  auto url = net::parse_request_url("ws://stream.invalid/v1/stream");
  FUZZ_CHECK(url.has_value());
  // Everything the server sends is in the socket before it hangs up: no wait runs into the limit.
  auto ws = net::WebSocket::handshake(fds[0], nullptr, "stream.invalid", *url, 20s, 20s);
  if (ws) {
    std::size_t payload = 0;
    for (int i = 0; i < 256; ++i) {
      auto msg = ws->read();
      if (!msg) {
        FUZZ_CHECK(msg.error().kind != net::WsErrorKind::WouldBlock);
        break;
      }
      payload += msg->data.size() + msg->close_reason.size();
      if (!raw_answer) FUZZ_CHECK(payload <= data.size());
      if (msg->kind == net::WsKind::Text) FUZZ_CHECK(utf8_valid(msg->data));
      if (msg->kind == net::WsKind::Close) {
        FUZZ_CHECK(utf8_valid(msg->close_reason));
        FUZZ_CHECK(!msg->close_code || net::websocket_close_code_valid(*msg->close_code));
        auto after = ws->read();
        FUZZ_CHECK(!after && after.error().kind == net::WsErrorKind::Closed);
        break;
      }
    }
    ws = std::unexpected(net::WsError{});  // hangs up, so the server's last read ends
  }
  server.join();
  ::close(server_fd);
}

}  // namespace talvex::fuzz
