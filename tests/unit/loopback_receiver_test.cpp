/*
 * Runs the sign-in receiver on a background thread and plays the browser against it over real
 * loopback sockets. The fixture binds a listener, starts wait_for_callback on it and keeps the
 * future; a test sends raw HTTP bytes through a client, then reads the outcome. The thread and the
 * test share the cancel counter, and a wait belongs to the ticket the counter held when it
 * started, so start must come before any exchange and the outcome is taken once per start. The
 * last tests need no socket: they compare the answer bytes and the small text helpers directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <string>

#include "core/net/loopback_receiver.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

// A browser stand-in: one connection, raw bytes out, everything the receiver writes back.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A receiver that never closes the connection makes recv fail after 30 seconds, so the test
    // fails on its expectations instead of hanging.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // The result is ignored because the receiver may already have closed the connection, as it does
  // to a client that trickles. MSG_NOSIGNAL turns that case into a plain error; without it SIGPIPE
  // would end the test process.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Until the receiver closes the connection.
  std::string answer() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, negative an error or the 30 second timeout. Both end the loop,
      // and what came before is still returned.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Closes at once with a reset, as a browser tab that went away.
  void reset() {
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the normal closing exchange.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another socket in the process.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An answer without a line break is returned whole, since find then gives npos; an empty answer
// stays empty and matches no expected status.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class LoopbackReceiver : public ::testing::Test {
 protected:
  // Can be called again in the same test once the earlier outcome was taken: it replaces the
  // listener, the port and the ticket, which the previous wait must no longer be using.
  void start(std::chrono::milliseconds limit = 60s, ReceiverLimits limits = {}) {
    auto l = bind_loopback();
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    port = listener.port();
    // The ticket is the counter's new value, so the two are equal while the wait is wanted. From
    // 0, the first start gives counter 1 and ticket 1; a cancel makes the counter 2, and the next
    // start gives 3 and 3, so an old cancel does not touch a new wait.
    ticket = cancel.fetch_add(1) + 1;
    // The async policy gives the wait its own thread, leaving this one free to act as the browser.
    // The limits are captured by value because start returns long before the wait ends, while the
    // listener and the counter are members and outlive it.
    outcome = std::async(std::launch::async, [this, limit, limits] {
      return wait_for_callback(listener, "S-t_8", limit, PageLang::en, cancel, ticket, limits);
    });
  }
  std::string exchange(const std::string& request) {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.answer();
  }
  // A wait of zero only looks at the future's state and leaves the outcome in place for result().
  bool still_waiting() { return outcome.wait_for(0ms) == std::future_status::timeout; }
  // get() empties the future, so this works once per start, and TearDown then finds nothing left
  // to stop.
  CallbackOutcome result() {
    EXPECT_EQ(outcome.wait_for(60s), std::future_status::ready);
    return outcome.get();
  }
  // The future is still valid when a test stopped early. Raising the counter ends that wait at
  // once instead of after its limit, and waiting here keeps the thread from using members that are
  // about to be destroyed.
  void TearDown() override {
    if (outcome.valid()) {
      cancel.fetch_add(1);
      outcome.wait();
    }
  }

  LoopbackListener listener;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> cancel{0};
  std::uint64_t ticket = 0;
  std::future<CallbackOutcome> outcome;
};

TEST_F(LoopbackReceiver, RefusedRequestsLeaveTheWaitGoing) {
  start();
  struct Case {
    const char* request;
    const char* status;
  };
  // A wrong method or path gives 404, the right path with a wrong state 400. "/callbackx" shows
  // the path is compared in full, "S-t_" that a prefix of the state is not enough, and the row
  // with two app_state values that the first one counts even when the second is right.
  const Case cases[] = {
      {"POST /callback?app_state=S-t_8&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /other?app_state=S-t_8&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /callbackx?app_state=S-t_8&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /callback?grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?app_state=S-t_9&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?app_state=S-t_&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /callback?app_state=wrong&app_state=S-t_8&grant=g HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  // One wait takes the whole table, each request on its own connection, so a refusal that ended it
  // would show in the row that caused it.
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(exchange(c.request)), c.status) << c.request;
    EXPECT_TRUE(still_waiting()) << c.request;
  }
  // A browser that goes away before its answer does not end the receiver (nor the process).
  {
    RawClient gone(port);
    gone.send("GET /other HTTP/1.1\r\n\r\n");
    gone.reset();
  }
  // Getting 200 here proves that the same wait survived both the refusals and the reset.
  EXPECT_EQ(status_line(exchange("GET /callback?app_state=S-t_8&grant=g1 HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  auto r = result();
  EXPECT_EQ(r.kind, CallbackOutcome::Grant);
  EXPECT_EQ(r.text, "g1");
}

TEST_F(LoopbackReceiver, GrantAndErrorPrecedence) {
  struct Case {
    const char* query;
    CallbackOutcome::Kind kind;
    const char* text;
  };
  // A grant wins over an error even when it comes later, and the first grant wins over the second.
  // An empty value counts as absent, so with both empty the text falls back to "failed". "+" and
  // "%2B" decode to a space and a plus, while the broken escapes "%zz" and "%4" stay as written.
  // The state is decoded before it is compared ("S%2Dt%5F8" is "S-t_8"), and the invalid byte FF
  // becomes U+FFFD.
  const Case cases[] = {
      {"app_state=S-t_8&error=rate&grant=first&grant=second", CallbackOutcome::Grant, "first"},
      {"grant=&app_state=S-t_8&error=conflict", CallbackOutcome::BrowserError, "conflict"},
      {"app_state=S-t_8&&error=&grant=", CallbackOutcome::BrowserError, "failed"},
      {"app_state=S-t_8&grant=a+b%2Bc%zz%4", CallbackOutcome::Grant, "a b+c%zz%4"},
      {"app_state=S%2Dt%5F8&grant=%D0%AF%ff", CallbackOutcome::Grant, "Я\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    start();
    const std::string answer = exchange(std::string("GET /callback?") + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The status is 200 for a reported error as well; only the page differs, so the whole answer
    // is compared.
    EXPECT_EQ(answer, receiver_answer(200, c.kind == CallbackOutcome::Grant, PageLang::en)) << c.query;
    auto r = result();
    EXPECT_EQ(r.kind, c.kind) << c.query;
    EXPECT_EQ(r.text, c.text) << c.query;
  }
}

// A request whose header never ends is read up to the size limit, or until its connection has had its time.
TEST_F(LoopbackReceiver, EndlessHeaderIsCutShort) {
  ReceiverLimits limits;
  limits.receive_timeout = 300ms;
  start(60s, limits);
  RawClient big(port);
  big.send("GET /nothing HTTP/1.1\r\nX-Long: " + std::string(9000, 'a'));
  EXPECT_EQ(status_line(big.answer()), "HTTP/1.1 404 Not Found");
  RawClient slow(port);
  // The request line is already complete, so when the 300 ms run out the receiver acts on what it
  // has and accepts the grant.
  slow.send("GET /callback?app_state=S-t_8&grant=late HTTP/1.1\r\nHost: x\r\n");  // no blank line, then silence
  EXPECT_EQ(status_line(slow.answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(result().text, "late");
}

TEST_F(LoopbackReceiver, CancelAndLimit) {
  start();
  ASSERT_TRUE(still_waiting());
  cancel.fetch_add(1);
  EXPECT_EQ(result().kind, CallbackOutcome::Cancelled);
  // The listener is closed once the wait ends: nothing accepts any more.
  RawClient late(port);
  EXPECT_FALSE(late.connected());

  start(200ms);
  EXPECT_EQ(result().kind, CallbackOutcome::TimedOut);
}

// A local client that sends one byte now and then, never finishing its request, until told to stop.
class Trickler {
 public:
  explicit Trickler(std::uint16_t port)
      : thread_([this, port] {
          RawClient c(port);
          // Bounds the thread even if nobody sets the stop flag.
          const auto give_up = std::chrono::steady_clock::now() + 120s;
          while (!stop_ && std::chrono::steady_clock::now() < give_up) {
            c.send("G");
            // Counts attempts, including those made after the receiver closed the connection.
            sent_.fetch_add(1);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  // The flag must be set before the join, or the thread would go on until its own time limit. The
  // join takes about one 50 ms pause at most beyond a send in progress.
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_.load(); }

 private:
  // The flag and the counter stand before the thread because members are initialised in this
  // order, and the thread uses both as soon as it starts.
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Reading one connection has one deadline in all, and the cancel and the wait's limit still count
// while a client trickles bytes into it.
TEST_F(LoopbackReceiver, TricklingClientsCannotHoldTheWait) {
  {
    ReceiverLimits limits;
    // Bytes arrive every 50 ms, so a timeout that began anew with each byte would never reach 500
    // ms. Only a deadline for the whole connection lets the real request through.
    limits.receive_timeout = 500ms;
    start(120s, limits);
    Trickler a(port), b(port);
    // Both connections must be under way before the real client comes, or the test would not show
    // it getting past them.
    ASSERT_TRUE(test::wait_until([&] { return a.sent() > 2 && b.sent() > 2; }, 60s));
    EXPECT_EQ(status_line(exchange("GET /callback?app_state=S-t_8&grant=real HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(result().text, "real");
  }
  struct Case {
    const char* what;
    std::chrono::milliseconds limit;
    bool cancel;
    CallbackOutcome::Kind kind;
  };
  const Case cases[] = {
      {"cancelled", 120s, true, CallbackOutcome::Cancelled},
      {"limit", 600ms, false, CallbackOutcome::TimedOut},
  };
  for (const auto& c : cases) {
    ReceiverLimits limits;
    limits.receive_timeout = 120s;  // only the cancel or the wait's limit can end this connection
    start(c.limit, limits);
    Trickler t(port);
    ASSERT_TRUE(test::wait_until([&] { return t.sent() > 3; }, 60s)) << c.what;
    // The counter is raised while the receiver is in the middle of reading the trickled
    // connection, not while it waits for a new one.
    if (c.cancel) cancel.fetch_add(1);
    EXPECT_EQ(result().kind, c.kind) << c.what;
  }
}

TEST(LoopbackReceiverAnswers, ByteExact) {
  const std::string style =
      "body{font:16px/1.5 system-ui,sans-serif;background:#faf7f0;color:#1d1b16;display:grid;place-items:center;"
      "min-height:90vh;margin:0}main{max-width:28rem;padding:2rem}h1{font-size:1.6rem;margin:0 0 .5rem}";
  auto page = [&](const std::string& lang, const std::string& title, const std::string& text) {
    return "<!doctype html><html lang=\"" + lang +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + title + " · Lumen Quokkas</title><style>" + style + "</style></head><body><main><h1>" + title +
           "</h1><p>" + text + "</p></main></body></html>";
  };
  // size() counts bytes, as Content-Length must: a Cyrillic letter is two bytes in UTF-8, so a
  // count of characters would cut the Russian pages short.
  auto answer = [](const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string html = "text/html; charset=utf-8";
  EXPECT_EQ(receiver_answer(200, true, PageLang::en),
            answer("200 OK", html,
                   page("en", "Done", "Google confirmed your sign-in. Go back to Lumen Quokkas, you can close this tab.")));
  EXPECT_EQ(receiver_answer(200, true, PageLang::ru),
            answer("200 OK", html,
                   page("ru", "Готово",
                        "Google подтвердил вход. Вернитесь в Lumen Quokkas, эту вкладку можно закрыть.")));
  EXPECT_EQ(receiver_answer(200, false, PageLang::en),
            answer("200 OK", html, page("en", "Sign-in did not finish", "Go back to Lumen Quokkas: the app says what happened.")));
  // A 400 carries the same page as an unfinished sign-in with 200; only the status line tells them
  // apart.
  EXPECT_EQ(receiver_answer(400, false, PageLang::ru),
            answer("400 Bad Request", html,
                   page("ru", "Вход не завершён", "Вернитесь в Lumen Quokkas: там написано, что случилось.")));
  // The 404 is plain English text whatever language is asked for.
  EXPECT_EQ(receiver_answer(404, false, PageLang::ru), answer("404 Not Found", "text/plain; charset=utf-8", "Not found"));
}

TEST(LoopbackReceiverAnswers, LoggableValuesAndStateComparison) {
  EXPECT_EQ(loggable("rate"), "rate");
  // The line breaks, the escape character and U+2028 are dropped, so a value cannot start a new
  // log line; the printable "[31m" that followed the escape stays.
  EXPECT_EQ(loggable("a\r\nb\x1b[31mc\u2028d"), "ab[31mcd");
  // Of 100 characters 64 are kept, and the ellipsis marks the cut.
  EXPECT_EQ(loggable(std::string(100, 'x')), std::string(64, 'x') + "…");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace talvex
