/*
 * Fetches over HTTPS with libcurl and passes the body, chunk by chunk, to a sink that can end the
 * transfer. Both public methods go through transfer(): get_stream hands over the caller's sink and
 * ends on a stall, while get collects a string up to a size limit and bounds the whole request.
 * Each call makes its own curl handle.
 */
#include "app/update/curl_release_transport.h"

#include <memory>

#include <curl/curl.h>

#include "config/app_context.h"

namespace talvex {
namespace {

// Lives on the stack of transfer(), so on_body may use it only while curl_easy_perform runs.
// stopped tells a refusal by the sink from a network failure.
struct Transfer {
  CURL* curl = nullptr;
  const ReleaseTransport::Sink* sink = nullptr;
  bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // libcurl reports -1 when the answer names no length; the sink then gets none.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> announced;
  if (length >= 0) announced = static_cast<std::uint64_t>(length);
  if (!(*t->sink)(std::string_view(data, len), announced)) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

bool curl_ready() {
  // Initialised once even when several threads arrive together; a failure is kept as well and not
  // tried again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

Result<void> transfer(const std::string& roots_pem, const std::string& url, const HttpHeaders& headers,
                      std::chrono::seconds timeout, bool whole_request, const ReleaseTransport::Sink& sink) {
  if (!curl_ready()) return fail("the network library could not start");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the network library could not start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    // A line break in a name or value would start a header of its own, so the request is refused.
    if (line.find_first_of("\r\n") != std::string::npos) return fail("invalid request header " + name);
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  Transfer t{curl.get(), &sink, false};
  curl_blob roots{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string agent = std::string("talvex/") + kAppVersion;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for time-outs, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  // Null clears a certificate directory built into libcurl, which would add roots to those given.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  if (whole_request) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  } else {
    // A package may take longer than one request's time-out to arrive; what ends it is a stall.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With a timeout of 30 seconds, 30 seconds below 1 byte per second end the transfer, however
    // long it has run.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  // Asked before libcurl's own text, since a refusal by the sink reaches rc as a mere write error.
  if (t.stopped) return fail("the download was stopped");
  // The address stays out of the text: a query may hold the word "signature", which would read as a
  // refused package.
  return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

}  // namespace

Result<void> CurlReleaseTransport::get_stream(const std::string& url, const HttpHeaders& headers,
                                              std::chrono::seconds timeout, const Sink& sink) {
  return transfer(roots_pem_, url, headers, timeout, false, sink);
}

Result<std::string> CurlReleaseTransport::get(const std::string& url, const HttpHeaders& headers,
                                              std::chrono::seconds timeout, std::size_t max_bytes) {
  std::string body;
  bool too_long = false;
  auto r = transfer(roots_pem_, url, headers, timeout, true, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    // Checked before appending, so body never passes the limit: with 100 allowed and 90 held, a
    // chunk of 10 fits and one of 11 stops the transfer.
    if (body.size() + chunk.size() > max_bytes) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Comes before r, which in this case says only that the download was stopped.
  if (too_long) return fail("the answer is longer than " + std::to_string(max_bytes) + " bytes");
  if (!r) return std::unexpected(r.error());
  return body;
}

}  // namespace talvex
