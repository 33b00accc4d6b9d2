#pragma once
// The one-shot HTTP receiver of a browser sign-in: it listens on 127.0.0.1 at a port the system picks
// and waits for the browser to come back to GET /callback with the attempt's state, answering every
// other request and going on waiting. One connection is served at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace talvex {

class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener() { close(); }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A non-blocking listener on 127.0.0.1:0; the socket error's text otherwise.
std::expected<LoopbackListener, std::string> bind_loopback();

enum class PageLang { en, ru };

struct CallbackOutcome {
  enum Kind { Grant, BrowserError, Cancelled, TimedOut, Failed };
  Kind kind = Failed;
  std::string text;  // the grant, the browser's error code, or the socket error
};

// The limits of one connection: how much of a request is read and how long reading it may take in
// all (never past the wait's own deadline); idle_poll is how often the cancel and the listener are
// looked at while nothing arrives.
struct ReceiverLimits {
  std::size_t max_request = 8192;
  std::chrono::milliseconds receive_timeout{5'000};
  std::chrono::milliseconds idle_poll{100};
};

// Waits until a callback with the expected state arrives, the limit passes, or `cancel` no longer
// holds `ticket`. The listener is closed when the wait ends.
CallbackOutcome wait_for_callback(LoopbackListener& listener, std::string_view expected_state,
                                  std::chrono::milliseconds limit, PageLang lang,
                                  const std::atomic<std::uint64_t>& cancel, std::uint64_t ticket,
                                  const ReceiverLimits& limits = {});

namespace loopback {
// Form decoding of the callback's query: "+" is a blank, "%XX" that byte, any other "%" stays;
// invalid UTF-8 is replaced. (The page scheme's own decoder keeps "+".)
std::string percent_decode(std::string_view text);
}  // namespace loopback

// The whole answer the receiver writes for a status (200, 400 or 404).
std::string receiver_answer(int status, bool success_page, PageLang lang);

// Equal without an early exit, so the time taken says nothing about where a guess went wrong.
bool constant_time_equal(std::string_view a, std::string_view b);

// A value from outside made fit for a log line: control characters dropped, at most 64 characters.
std::string loggable(std::string_view value);

}  // namespace talvex
