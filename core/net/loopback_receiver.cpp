/*
 * Runs the local end of a browser sign-in over plain HTTP. bind_loopback opens a non-blocking
 * listener, and wait_for_callback polls it until a connection arrives, the deadline passes or the
 * cancel counter moves on. Each connection goes through serve, which reads the request with
 * read_request, checks method, path and state in that order, writes a page and either returns an
 * outcome or nothing, meaning the wait goes on. Query text is split first and percent-decoded
 * afterwards. The listener must be bound before the wait and is closed when the wait ends.
 */
#include "core/net/loopback_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/runtime/utf8.h"

namespace talvex {

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
  if (this != &o) {
    close();
    // Leaving -1 behind makes the other object's destructor a no-op, so the descriptor has one
    // owner.
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<LoopbackListener, std::string> bind_loopback() {
  // Non-blocking, so that accept returns at once in wait_for_callback and the cancel and the
  // deadline get their turn.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto failed = [fd] {
    // The text is taken before the descriptor is closed, because close may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return failed();
  // Port 0 let the system choose, so the real port has to be read back; it comes in network byte
  // order.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

namespace {

constexpr std::string_view kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;background:#faf7f0;color:#1d1b16;display:grid;place-items:center;"
    "min-height:90vh;margin:0}main{max-width:28rem;padding:2rem}h1{font-size:1.6rem;margin:0 0 .5rem}";

struct PageText {
  std::string_view title;
  std::string_view text;
};

PageText page_text(bool success, PageLang lang) {
  if (success) {
    return lang == PageLang::ru
               ? PageText{"Готово", "Google подтвердил вход. Вернитесь в Lumen Quokkas, эту вкладку можно закрыть."}
               : PageText{"Done", "Google confirmed your sign-in. Go back to Lumen Quokkas, you can close this tab."};
  }
  return lang == PageLang::ru
             ? PageText{"Вход не завершён", "Вернитесь в Lumen Quokkas: там написано, что случилось."}
             : PageText{"Sign-in did not finish", "Go back to Lumen Quokkas: the app says what happened."};
}

std::string page_html(bool success, PageLang lang) {
  // The texts go into the HTML unescaped. That works because page_text returns only constants;
  // text from the request would need escaping first.
  const PageText t = page_text(success, lang);
  std::string out = "<!doctype html><html lang=\"";
  out += lang == PageLang::ru ? "ru" : "en";
  out += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  out += t.title;
  out += " · Lumen Quokkas</title><style>";
  out += kStyle;
  out += "</style></head><body><main><h1>";
  out += t.title;
  out += "</h1><p>";
  out += t.text;
  out += "</p></main></body></html>";
  return out;
}

// Repeats after short writes until everything is out. A failed write is dropped silently, since
// the outcome of the sign-in does not depend on the page being shown.
void write_all(int fd, std::string_view data) {
  // MSG_NOSIGNAL: a browser that already closed its end must not end the process.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Why a connection's reading ended.
enum class ReadEnd { Done, Cancelled };

// Reads the request until it is complete, the peer stops, the size limit is reached or the
// connection's deadline passes: one deadline for the whole request, so a client sending a byte now
// and then cannot hold the receiver longer than that. The cancel is looked at between receives.
ReadEnd read_request(int fd, std::string& got, std::chrono::steady_clock::time_point deadline,
                     const std::atomic<std::uint64_t>& cancel, std::uint64_t ticket, const ReceiverLimits& limits) {
  char buf[1024];
  for (;;) {
    if (cancel.load() != ticket) return ReadEnd::Cancelled;
    // Rounded up, so 0.4 ms left counts as 1 ms and not as an expired deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An expired deadline is not an error here: serve parses whatever arrived, and an empty
    // request ends as a 404.
    if (left.count() <= 0) return ReadEnd::Done;
    pollfd p{fd, POLLIN, 0};
    // Each wait is capped by idle_poll, so with the default of 100 ms a cancel is noticed about
    // that soon even when the browser is silent.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, limits.idle_poll).count()));
    if (ready < 0 && errno != EINTR) return ReadEnd::Done;
    if (ready <= 0) continue;
    // The descriptor is in blocking mode, and poll can report data that is then not there; without
    // MSG_DONTWAIT such a receive could outlast the deadline.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return ReadEnd::Done;
    got.append(buf, static_cast<std::size_t>(n));
    // The blank line ends the head; a body is not waited for. The whole text is searched, so a
    // separator split between two receives is still found.
    if (got.size() >= 4 && got.find("\r\n\r\n") != std::string::npos) return ReadEnd::Done;
    // Tested after the append, so the limit can be overshot by less than one buffer: 8191 bytes
    // held plus 1024 received gives 9215.
    if (got.size() >= limits.max_request) return ReadEnd::Done;
  }
}

struct Pair {
  std::string name, value;
};

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its value. "a=1&&b" gives a
// with "1" and b with an empty value; the empty piece is skipped.
std::vector<Pair> form_pairs(std::string_view query) {
  std::vector<Pair> out;
  if (query.empty()) return out;
  for (;;) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      // Only the first "=" separates, so "k=a=b" has the value "a=b".
      const auto eq = piece.find('=');
      out.push_back({loopback::percent_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : loopback::percent_decode(piece.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// With repeated names the first one wins. The pointer leads into the vector, which must outlive it
// unchanged.
const Pair* first_named(const std::vector<Pair>& pairs, std::string_view name) {
  for (const auto& p : pairs)
    if (p.name == name) return &p;
  return nullptr;
}

// Returns -1 for anything that is not a hex digit, which percent_decode uses to leave such text
// alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One connection: the answer to write, and the outcome when it ends the wait.
std::optional<CallbackOutcome> serve(int fd, std::string_view expected_state, PageLang lang,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::atomic<std::uint64_t>& cancel, std::uint64_t ticket,
                                     const ReceiverLimits& limits) {
  std::string raw;
  // A cancelled connection gets no answer; the caller just closes it.
  if (read_request(fd, raw, deadline, cancel, ticket, limits) == ReadEnd::Cancelled)
    return CallbackOutcome{CallbackOutcome::Cancelled, {}};
  const std::string text = utf8_lossy(raw);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const std::string_view method = line.substr(0, sp1);
  std::string_view target;
  if (sp1 != std::string_view::npos) {
    target = line.substr(sp1 + 1);
    target = target.substr(0, target.find(' '));
  }
  const auto q = target.find('?');
  // The path must match exactly up to the "?". Other requests a browser makes on its own, such as
  // one for an icon, get a 404 and the wait goes on.
  if (method != "GET" || target.substr(0, q) != "/callback") {
    write_all(fd, receiver_answer(404, false, lang));
    return std::nullopt;
  }
  const auto pairs = form_pairs(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // The state is checked before grant and error are looked at, so a request without it can neither
  // deliver a grant nor end the wait with an error.
  const Pair* state = first_named(pairs, "app_state");
  if (!state || !constant_time_equal(state->value, expected_state)) {
    write_all(fd, receiver_answer(400, false, lang));
    return std::nullopt;
  }
  const Pair* grant = first_named(pairs, "grant");
  const Pair* error = first_named(pairs, "error");
  CallbackOutcome out;
  // A grant that is not empty wins over an error. An empty "grant=" counts as missing, and with no
  // error either the outcome is the text "failed".
  if (grant && !grant->value.empty()) {
    out = {CallbackOutcome::Grant, grant->value};
  } else if (error && !error->value.empty()) {
    out = {CallbackOutcome::BrowserError, error->value};
  } else {
    out = {CallbackOutcome::BrowserError, "failed"};
  }
  write_all(fd, receiver_answer(200, out.kind == CallbackOutcome::Grant, lang));
  return out;
}

}  // namespace

std::string receiver_answer(int status, bool success_page, PageLang lang) {
  std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found";
  const bool page = status != 404;
  const std::string body = page ? page_html(success_page, lang) : std::string("Not found");
  // Statuses other than 200 and 400 get the reason "Not Found", but only 404 gets the plain text
  // body.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: ";
  out += page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
  // The length counts bytes, not characters: a Russian title of 6 letters takes 12 bytes in UTF-8.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // The page's address carries the grant in its query, so the page is not to be stored and the
  // address not passed on as a referrer. "Connection: close" matches the caller, which closes
  // after one answer.
  out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string loopback::percent_decode(std::string_view text) {
  // Bytes are gathered first and checked as UTF-8 only at the end, since one character can span
  // several escapes: "%D0%B3" is a single letter.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // For "%41" this gives 4 * 16 + 1 = 65, the letter A. A cut-off "%4" at the end never gets
      // here and stays as written.
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string loggable(std::string_view value) {
  std::string clean;
  for (char32_t c : utf8_decode(value)) {
    // Besides control characters, tab included, this drops the Unicode line and paragraph
    // separators, which some viewers show as a new line.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) continue;
    utf8_append(clean, c);
  }
  // Cut after cleaning, so dropped characters do not use up the limit.
  return utf8_cut_with_ellipsis(clean, 64);
}

CallbackOutcome wait_for_callback(LoopbackListener& listener, std::string_view expected_state,
                                  std::chrono::milliseconds limit, PageLang lang,
                                  const std::atomic<std::uint64_t>& cancel, std::uint64_t ticket,
                                  const ReceiverLimits& limits) {
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct CloseOnExit {
    LoopbackListener& l;
    ~CloseOnExit() { l.close(); }
  } closer{listener};
  for (;;) {
    // Looked at before the deadline, so a wait that is both cancelled and expired reports
    // Cancelled.
    if (cancel.load() != ticket) return {CallbackOutcome::Cancelled, {}};
    if (std::chrono::steady_clock::now() >= deadline) return {CallbackOutcome::TimedOut, {}};
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A new connection may therefore sit in the listen queue for up to idle_poll before it is
        // accepted.
        std::this_thread::sleep_for(limits.idle_poll);
        continue;
      }
      if (errno == EINTR) continue;
      return {CallbackOutcome::Failed, std::strerror(errno)};
    }
    // Blocking writes; reads wait in poll, within the connection's own deadline, which never
    // reaches past the wait's.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // With 2 s of the wait left and a receive time-out of 5 s, the connection gets 2 s.
    const auto conn_deadline = std::min(deadline, std::chrono::steady_clock::now() + limits.receive_timeout);
    auto outcome = serve(fd, expected_state, lang, conn_deadline, cancel, ticket, limits);
    ::close(fd);
    // No outcome means the request was answered with 404 or 400 and the next connection is
    // awaited.
    if (outcome) return *outcome;
  }
}

}  // namespace talvex
