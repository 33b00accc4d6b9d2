/*
 * Turns account operations into JSON requests and their replies into typed values or an ApiError.
 * An operation builds its body and goes through exchange, which sends it, may repeat it on the
 * second base, and runs a reader over a success body. A failure comes back with code "network",
 * "bad_response", or, for an error status, the code named in the reply's body. The client is
 * passed as const and nothing is kept between calls. The helpers at the end prepare sign-in
 * values: the computer name, query text, random strings and hashes.
 */
#include "core/account/account_client.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/account/account_json.h"
#include "core/account/referral.h"
#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// "host//" becomes "host", and text made of slashes alone becomes empty.
std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Status 0 marks an error that has no HTTP status to report.
ApiError network_error(const HttpError& e) { return ApiError{"network", e.message, {}, std::nullopt, 0}; }

// Used when a reply arrived but its body was of no use. The 200 is fixed here, not copied from the
// reply.
ApiError bad_response(std::string message) { return ApiError{"bad_response", std::move(message), {}, std::nullopt, 200}; }

// One request, and the same once more on the second base when the first got no reply at all.
std::expected<HttpResponse, HttpError> send_with_fallback(const AccountClient& client, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<std::string>& token,
                                                          const std::optional<Json>& body) {
  auto r = account_request(client, client.base, method, path, token, body);
  // Just a transport failure leads to the second send. An error status or a broken body means the
  // host did answer, and repeating a POST could then carry out its effect twice. The second
  // outcome replaces the first, so the caller sees the second base's error when both fail.
  if (!r && r.error().failure == HttpFailure::Transport && client.second_base)
    r = account_request(client, *client.second_base, method, path, token, body);
  return r;
}

// The shared pattern of the operations: send, then read a success body with `read`.
template <class T, class Read>
ApiResult<T> exchange(const AccountClient& client, std::string_view method, std::string_view path,
                      const std::optional<std::string>& token, const std::optional<Json>& body, Read&& read) {
  auto r = send_with_fallback(client, method, path, token, body);
  if (!r) {
    const HttpError& e = r.error();
    // An error status still has a body worth reading: the server's own code, message and device
    // list are taken from it.
    if (e.failure == HttpFailure::Status) {
      return std::unexpected(api_error_from_body(e.status, e.body));
    }
    if (e.failure == HttpFailure::Body) {
      // A body that stopped at the overall time-out is described as such, without the prefix.
      if (e.cause == NetCause::TimedOut) return std::unexpected(bad_response(e.message));
      return std::unexpected(bad_response("Failed to read JSON: " + e.message));
    }
    return std::unexpected(network_error(e));
  }
  // The reader decides what T needs, so valid JSON that lacks a required member ends up as
  // bad_response too.
  Result<T> value = read(r->body);
  if (!value) return std::unexpected(bad_response("Failed to read JSON: " + value.error().full()));
  return std::move(*value);
}

// Accepts any document that parses. Operations returning void discard the value, yet a success
// reply whose body does not parse still fails them with bad_response.
Result<Json> read_any(const std::string& body) { return parse_account_json(body); }

}  // namespace

AccountClient account_api_client(std::string_view base, const AccountHosts& hosts) {
  // The default HttpsClient is a placeholder until the one with the time-outs and trust roots is
  // moved in below.
  AccountClient c{trim_trailing_slashes(base), std::nullopt, HttpsClient{}};
  if (c.base == hosts.web) c.second_base = hosts.regional;
  HttpsClientOptions o;
  o.connect_timeout = hosts.connect_timeout;
  o.total_timeout = hosts.total_timeout;
  o.trust_roots_pem = hosts.trust_roots_pem;
  c.http = HttpsClient(std::move(o));
  return c;
}

std::expected<HttpResponse, HttpError> account_request(const AccountClient& client, std::string_view base,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& token,
                                                       const std::optional<Json>& body) {
  HttpRequest req;
  req.method = std::string(method);
  // Plain joining: the path has to bring its own leading "/", since the base was stripped of its
  // trailing ones.
  req.url = std::string(base) + std::string(path);
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  // A request without a body, such as get_me, carries no Content-Type header.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_json(*body);
  }
  return client.http.send(req);
}

// Starts from code "http" and an empty message, then overwrites what the reply supplies. Members
// are read independently, so one of the wrong type keeps its default and spoils nothing else:
// {"error":"x","message":5} gives code "x" with an empty message.
ApiError api_error_from_reply(std::uint16_t status, const Json& value) {
  ApiError e{"http", "", {}, std::nullopt, status};
  if (!value.is_object()) return e;
  if (const Json* code = json_member(value, "error"); code && code->is_string()) e.code = code->get<std::string>();
  if (const Json* m = json_member(value, "message"); m && m->is_string()) e.message = m->get<std::string>();
  if (const Json* d = json_member(value, "devices"); d && !d->is_null()) {
    // A list with one unreadable device is dropped whole; the code and message already read stay.
    if (auto list = read_devices(*d)) e.devices = std::move(*list);
  }
  if (const Json* u = json_member(value, "account_url"); u && u->is_string()) e.account_url = u->get<std::string>();
  return e;
}

// A body that is not JSON, such as an HTML error page, yields code "http", an empty message and
// the given status.
ApiError api_error_from_body(std::uint16_t status, std::string_view body) {
  auto value = parse_account_json(body);
  // Handed on by reference: a copy walks the value level by level.
  if (!value) return api_error_from_reply(status, Json(nullptr));
  return api_error_from_reply(status, *value);
}

ApiResult<Json> account_post(const AccountClient& client, std::string_view path, const std::optional<std::string>& token,
                             const Json& body) {
  return exchange<Json>(client, "POST", path, token, body, read_any);
}

// Sends no Authorization header: these operations prove themselves by what is in the body.
ApiResult<Session> account_post_session(const AccountClient& client, std::string_view path, const Json& body) {
  return exchange<Session>(client, "POST", path, std::nullopt, body,
                           [](const std::string& b) { return parse_session(b); });
}

ApiResult<Me> get_me(const AccountClient& client, const std::string& access_token) {
  return exchange<Me>(client, "GET", "/api/account/me", access_token, std::nullopt,
                      [](const std::string& b) { return parse_me(b); });
}

// Request bodies list their members in byte order of the names; the Json type keeps insertion order.
ApiResult<void> post_login_start(const AccountClient& client, std::string_view email, std::string_view lang) {
  Json body = Json::object();
  body["email"] = email;
  body["lang"] = lang;
  auto r = account_post(client, "/api/account/login/start", std::nullopt, body);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ApiResult<Session> post_login_verify(const AccountClient& client, std::string_view email, std::string_view code,
                                     std::string_view device_name, std::string_view platform, std::string_view lang,
                                     const std::optional<std::string>& replace_device_id,
                                     const std::optional<Referral>& referral) {
  // referral_code may yield nothing for a given code. Then both ref and ref_via are left out and
  // the sign-in goes on without a referral.
  std::optional<std::string> ref = referral ? referral_code(referral->code) : std::nullopt;
  Json body = Json::object();
  body["code"] = code;
  body["device_name"] = device_name;
  body["email"] = email;
  body["lang"] = lang;
  body["platform"] = platform;
  if (ref) {
    body["ref"] = *ref;
    // referral can be dereferenced here because ref is set only when referral is.
    body["ref_via"] = referral->via == ReferralVia::installer ? "installer" : "manual";
  }
  // Added last to keep the name order: "ref" and "ref_via" sort before "replace_device_id".
  if (replace_device_id) body["replace_device_id"] = *replace_device_id;
  return account_post_session(client, "/api/account/login/verify", body);
}

ApiResult<Session> post_refresh(const AccountClient& client, const std::string& refresh_token) {
  Json body = Json::object();
  body["refresh_token"] = refresh_token;
  return account_post_session(client, "/api/account/refresh", body);
}

ApiResult<void> post_logout(const AccountClient& client, const std::string& refresh_token) {
  Json body = Json::object();
  body["refresh_token"] = refresh_token;
  auto r = account_post(client, "/api/account/logout", std::nullopt, body);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ApiResult<void> post_devices_revoke(const AccountClient& client, const std::string& access_token,
                                    std::string_view device_id, std::string_view lang) {
  Json body = Json::object();
  body["device_id"] = device_id;
  body["lang"] = lang;
  auto r = account_post(client, "/api/account/devices/revoke", access_token, body);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

ApiResult<Session> post_google_exchange(const AccountClient& client, std::string_view grant,
                                        std::string_view code_verifier, std::string_view device_name,
                                        std::string_view platform, std::string_view lang,
                                        const std::optional<std::string>& replace_device_id) {
  Json body = Json::object();
  body["code_verifier"] = code_verifier;
  body["device_name"] = device_name;
  body["grant"] = grant;
  body["lang"] = lang;
  body["platform"] = platform;
  if (replace_device_id) body["replace_device_id"] = *replace_device_id;
  return account_post_session(client, "/api/account/google/exchange", body);
}

// Works on decoded characters, because a white-space character can take several bytes in UTF-8 and
// must be removed whole. Text of white space alone gives an empty string.
std::string trim_white_space(std::string_view s) {
  std::u32string chars = utf8_decode(s);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  return utf8_encode(std::u32string_view(chars).substr(begin, end - begin));
}

// The environment value wins when it is set and valid UTF-8, even if it is blank: " " gives
// "Linux" without a look at the file. A null or invalid value falls through to the file.
std::string computer_name_from(const char* computername, const std::string& hostname_file) {
  std::string raw;
  if (computername && utf8_valid(computername)) {
    raw = computername;
  } else {
    std::ifstream in(hostname_file, std::ios::binary);
    if (!in) return "Linux";
    std::ostringstream ss;
    ss << in.rdbuf();
    raw = ss.str();
  }
  // Also removes the newline that ends a host-name file: "desk\n" becomes "desk (Linux)".
  const std::string name = trim_white_space(raw);
  if (name.empty()) return "Linux";
  return std::string(name) + " (Linux)";
}

std::string computer_name() { return computer_name_from(std::getenv("COMPUTERNAME"), "/etc/hostname"); }

// Encodes byte by byte, so a two-byte character gives two escapes: "é" becomes "%C3%A9". A space
// becomes "%20", not "+".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char shifted right would index outside kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Only the value is encoded; the name goes out as it is and must already consist of plain
// characters.
std::string encode_query_pair(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + percent_encode(value);
}

// The length from sodium counts the closing NUL, so the buffer is one byte too long until the
// resize cuts it: 32 bytes of data need 44, and the result has 43 characters.
std::string b64url(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// n counts random bytes, not characters: 32 bytes give 43 characters.
std::string random_b64url(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
  while (got < n) {
    const ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    // A signal can interrupt the call before it delivers anything; that is a retry, not a failure.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) panic("OS random numbers");
    got += static_cast<std::size_t>(r);
  }
  return b64url(bytes.data(), bytes.size());
}

// Encodes the 32 raw digest bytes, not their hex form, so the result is 43 characters long for any
// input.
std::string sha256_b64url(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return b64url(digest, sizeof digest);
}

}  // namespace talvex
