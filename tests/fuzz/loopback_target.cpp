#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/net/loopback_receiver.h"
#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/split.h"

namespace talvex::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "S7ate-0123456789";

// A local program's request to the sign-in receiver: sent whole, the answer read to its end.
void send_request(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

// The browser's callback to the loopback receiver (any local program can connect), and the helpers
// that decode and log what it carries.
void loopback_target(std::string_view data) {
  const std::string decoded = loopback::percent_decode(data);
  FUZZ_CHECK(utf8_valid(decoded) && decoded.size() <= 3 * data.size());
  const std::string logged = loggable(data);
  // 64 characters and, when cut, the ellipsis.
  FUZZ_CHECK(utf8_valid(logged) && utf8_char_count(logged) <= 65);
  for (char32_t c : utf8_decode(logged)) FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != 0x2028 && c != 0x2029);
  const auto parts = split_at_nul(data);
  if (parts.size() >= 2) FUZZ_CHECK(constant_time_equal(parts[0], parts[1]) == (parts[0] == parts[1]));

  auto listener = bind_loopback();
  FUZZ_CHECK(listener.has_value());
  std::atomic<std::uint64_t> cancel{1};
  const std::uint16_t port = listener->port();
  std::thread client([&] {
    send_request(port, data);
    cancel = 2;  // the answer is in: stop waiting for another connection
  });
  ReceiverLimits limits;
  limits.receive_timeout = 10s;
  limits.idle_poll = 1ms;
  const CallbackOutcome outcome = wait_for_callback(*listener, kState, 60s, PageLang::en, cancel, 1, limits);
  client.join();
  FUZZ_CHECK(outcome.kind != CallbackOutcome::TimedOut && outcome.kind != CallbackOutcome::Failed);
  // Only a request naming the expected state is taken for a callback.
  if (outcome.kind == CallbackOutcome::Grant || outcome.kind == CallbackOutcome::BrowserError)
    FUZZ_CHECK(data.find(kState) != std::string_view::npos && !outcome.text.empty());
}

}  // namespace talvex::fuzz
