/*
 * Runs one blocking libcurl transfer per request and turns its outcome into a reply head or a
 * typed error. stream() checks the address, sets the options and performs the transfer; meanwhile
 * the callbacks, on the same thread, record what they see in one Transfer. Afterwards stream()
 * reads those flags in a fixed order, because a callback that aborts also makes libcurl return an
 * error code. send() is stream() with a sink that gathers the body in memory.
 */
#include "core/net/https_client.h"

#include <algorithm>
#include <memory>

#include "core/net/curl_library.h"
#include "core/net/trust_roots.h"

namespace talvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Folds only A to Z, whatever the locale, so "location" matches "Location"; other bytes must be
// equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_loopback_host(std::string_view host) {
  // libcurl's URL parser returns an IPv6 host with its brackets, hence the bracketed form.
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // The digits-and-dots test refuses a host name that merely begins with "127." and could resolve
  // anywhere.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

struct Url {
  std::string scheme;
  std::string host;
};

std::optional<Url> parse_url(const CurlLibrary& lib, const std::string& text) {
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> u(lib.url(), lib.url_cleanup);
  // With flags 0 an address without a scheme is an error rather than being given a guessed one.
  if (!u || lib.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Url out;
  char* part = nullptr;
  if (lib.url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
  out.scheme = part;
  // Each part is a string allocated by libcurl, so it is copied and then released with libcurl's
  // own free.
  lib.free(part);
  if (lib.url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
  out.host = part;
  lib.free(part);
  return out;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const CurlLibrary* lib = nullptr;
  CURL* easy = nullptr;
  const HttpBodySink* sink = nullptr;
  std::chrono::milliseconds read_timeout{0};

  HttpResponseHead head;
  bool headers_final = false;  // the final reply's header block is complete
  bool head_delivered = false;
  bool error_status = false;
  std::string error_body;
  bool stopped = false;  // the sink asked to stop

  bool connected = false;
  SteadyClock::time_point last_activity{};
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  bool idle_timed_out = false;

  void capture_head() {
    long code = 0;
    lib->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
    curl_off_t length = -1;
    // libcurl reports -1 for an unknown length; content_length then stays empty, which differs
    // from a known length of 0.
    if (lib->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    char* url = nullptr;
    if (lib->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    error_status = head.status >= 400;
  }

  // False when the sink declined the head.
  bool deliver_head() {
    // The head reaches the sink at most once: on_body calls this for each block, and stream() once
    // more after the transfer.
    if (head_delivered) return true;
    head_delivered = true;
    capture_head();
    // The sink is not shown the head of an error reply; returning true lets on_body collect the
    // error text instead.
    if (error_status) return true;
    if (sink->on_head && !sink->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one header line per call, without a terminating null; returning a count other
// than n would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each reply of a redirect chain (and each interim 1xx) starts a fresh header block.
    t->head.headers.clear();
    t->headers_final = false;
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    t->lib->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect is no final reply, even one that is not followed (too many, or not to https).
    const bool redirect = code >= 300 && code < 400 && t->head.header("Location").has_value();
    // 100 gives false, 200 and 404 give true; 302 with a Location gives false, while 304 without
    // one gives true.
    t->headers_final = code >= 200 && !redirect;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (t->error_status) {
    // error_body never grows past the limit, so the subtraction cannot wrap. With 1,048,000 bytes
    // held, room is 576: a block of 1,000 adds 576 bytes and ends the transfer, which stream()
    // still reports as a Status failure.
    const size_t room = HttpsClient::kMaxErrorBody - t->error_body.size();
    t->error_body.append(data, std::min(n, room));
    // Past the limit the rest of an error body is of no use; the status decides.
    return n <= room ? n : CURL_WRITEFUNC_ERROR;
  }
  // The head has been delivered by now, but the sink gets no empty block.
  if (n == 0) return 0;
  if (t->sink->on_block && !t->sink->on_block(std::span<const char>(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Runs once the connection stands and before the request is sent, so connecting does not count
// towards the read time-out. A redirect's next request restarts the clock.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// The read time-out: libcurl's own low-speed check averages over several seconds, so idleness is
// measured here from the byte counters, which libcurl reports at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->read_timeout.count() <= 0 || !t->connected) return 0;
  const auto now = SteadyClock::now();
  // Bytes sent count as activity too, so a long upload is not idle. Testing for a difference
  // rather than growth also accepts a counter that starts over.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->read_timeout) {
    // Returning 1 makes libcurl report an abort by callback, which cause_of() would map to Other;
    // the flag lets stream() say TimedOut.
    t->idle_timed_out = true;
    return 1;
  }
  return 0;
}

// The connect and total time-outs share libcurl's one time-out code. Failures of name resolution
// and TLS end in Other.
NetCause cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetCause::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return NetCause::ConnectionLost;
    case CURLE_PARTIAL_FILE:
      return NetCause::Truncated;
    default:
      return NetCause::Other;
  }
}

struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};
struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};

HttpError transport_error(std::string message, NetCause cause = NetCause::Other) {
  HttpError e;
  e.failure = HttpFailure::Transport;
  e.cause = cause;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return v;
  }
  return std::nullopt;
}

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

std::expected<HttpResponseHead, HttpError> HttpsClient::stream(const HttpRequest& request,
                                                               const HttpBodySink& sink) const {
  const auto library = curl_library();
  if (!library) return std::unexpected(transport_error(library.error().full()));
  const CurlLibrary& lib = **library;
  const auto url = parse_url(lib, request.url);
  if (!url) return std::unexpected(transport_error("malformed address"));
  // Plain http needs all three: the option, the scheme and a loopback host.
  const bool plain_ok = options_.allow_loopback_http && url->scheme == "http" && is_loopback_host(url->host);
  if (url->scheme != "https" && !plain_ok) return std::unexpected(transport_error("only https addresses are allowed"));

  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init(), EasyDeleter{&lib});
  if (!easy) return std::unexpected(transport_error("cannot start an HTTP transfer"));
  CURL* c = easy.get();

  // Lives on the stack although libcurl holds its address, which works because curl_easy_perform
  // returns only after the last callback.
  Transfer t;
  t.lib = &lib;
  t.easy = c;
  t.sink = &sink;
  t.read_timeout = options_.read_timeout;

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&lib});
  auto add_header = [&](const std::string& line) {
    curl_slist* next = lib.slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so the old pointer is released first;
    // reset() alone would free the list just extended.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // A body goes out at once rather than after a second's wait for "100 Continue".
  if (request.body) add_header("Expect:");

  const std::string_view roots =
      options_.trust_roots_pem.empty() ? compiled_trust_roots_pem() : std::string_view(options_.trust_roots_pem);
  // NOCOPY leaves libcurl reading the PEM text in place, so it must stay unchanged until the
  // transfer ends.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  char errbuf[CURL_ERROR_SIZE] = {};

  lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  // Narrower than the line above: even a transfer begun over loopback http can be redirected to
  // https only.
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // Clears libcurl's default certificate directory, which could otherwise add system roots to
  // those in the blob.
  lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // This is the lowest version accepted; newer TLS versions are still negotiated.
  lib.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0) {
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  }
  if (options_.receive_block > 0) lib.easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receive_block));
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "GET") {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets a body contain null bytes.
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
  lib.easy_setopt(c, CURLOPT_PREREQDATA, &t);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; without this on_progress would not run and the read
  // time-out would have no effect.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = lib.easy_perform(c);

  // Tested before rc, since a refusal by the sink also appears there as a write error and would
  // pass for a broken body.
  if (t.stopped) {
    HttpError e;
    e.failure = HttpFailure::Stopped;
    e.message = "stopped by the receiver";
    return std::unexpected(std::move(e));
  }
  // No body byte arrived, so on_body never read the status. A 404 with an empty body is recognised
  // as an error only through this call.
  if (!t.head_delivered && (rc == CURLE_OK || t.headers_final)) t.capture_head();
  if (t.error_status) {
    HttpError e;
    e.failure = HttpFailure::Status;
    e.status = t.head.status;
    e.body = std::move(t.error_body);
    e.message = "HTTP " + std::to_string(t.head.status);
    return std::unexpected(std::move(e));
  }
  if (rc != CURLE_OK) {
    HttpError e;
    // A reset after the headers of a 200 is a Body failure; one during the TLS handshake is a
    // Transport failure.
    e.failure = t.headers_final || t.head_delivered ? HttpFailure::Body : HttpFailure::Transport;
    if (t.idle_timed_out) {
      e.cause = NetCause::TimedOut;
      e.message = "no data from the server for " + std::to_string(options_.read_timeout.count()) + " ms";
    } else {
      e.cause = cause_of(rc);
      // The buffer holds the more specific text but may be empty for some errors; the general
      // description of the code then stands in.
      e.message = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
    }
    return std::unexpected(std::move(e));
  }
  // Calls on_head for a successful reply with an empty body, and the sink may still decline it.
  // After a body this returns true at once.
  if (!t.deliver_head()) {
    HttpError e;
    e.failure = HttpFailure::Stopped;
    e.message = "stopped by the receiver";
    return std::unexpected(std::move(e));
  }
  return std::move(t.head);
}

std::expected<HttpResponse, HttpError> HttpsClient::send(const HttpRequest& request) const {
  HttpResponse out;
  bool too_large = false;
  HttpBodySink sink;
  sink.on_block = [&](std::span<const char> block) {
    // Checked before appending, so memory stays within the limit: a body of exactly 16,777,216
    // bytes passes and one byte more stops the transfer.
    if (out.body.size() + block.size() > kMaxBody) {
      too_large = true;
      return false;
    }
    out.body.append(block.data(), block.size());
    return true;
  };
  auto head = stream(request, sink);
  if (!head) {
    // stream() reports the refused block as Stopped; the flag turns that into the Body failure
    // that callers of send() expect.
    if (too_large) {
      HttpError e;
      e.failure = HttpFailure::Body;
      e.cause = NetCause::Other;
      e.message = "reply body larger than " + std::to_string(kMaxBody) + " bytes";
      return std::unexpected(std::move(e));
    }
    return std::unexpected(std::move(head.error()));
  }
  out.head = std::move(*head);
  return out;
}

}  // namespace talvex
