#pragma once
// The client of the maker's account API: JSON requests under /api/account/, one second try on the
// regional host when the first got no reply at all, and ApiError for every way a request fails.
// Every operation blocks until the reply is read. Nothing here logs: bodies and tokens stay out of
// every log line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/account_records.h"
#include "core/net/https_client.h"
#include "core/runtime/json.h"

namespace talvex {

// Where the account API lives. Production takes the build's constants; a test hands in its own
// loopback hosts and trust roots.
struct AccountHosts {
  std::string web;       // the maker's web host: scheme and host, no trailing "/"
  std::string regional;  // the regional API host, tried when the web host gives no reply
  std::string trust_roots_pem;  // empty: the compiled-in roots
  std::chrono::milliseconds connect_timeout{8'000};
  std::chrono::milliseconds total_timeout{20'000};
};

struct AccountClient {
  std::string base;
  std::optional<std::string> second_base;
  HttpsClient http;
};

struct ApiError {
  std::string code;
  std::string message;
  std::vector<Device> devices;
  std::optional<std::string> account_url;
  std::uint16_t status = 0;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

enum class ReferralVia { manual, installer };
struct Referral {
  std::string code;
  ReferralVia via = ReferralVia::installer;
};

inline constexpr std::string_view kPlatform = "linux";

AccountClient account_api_client(std::string_view base, const AccountHosts& hosts);

// The HTTP client's reply or failure, against one base.
std::expected<HttpResponse, HttpError> account_request(const AccountClient& client, std::string_view base,
                                                       std::string_view method, std::string_view path,
                                                       const std::optional<std::string>& token,
                                                       const std::optional<Json>& body);
ApiResult<Json> account_post(const AccountClient& client, std::string_view path, const std::optional<std::string>& token,
                             const Json& body);
ApiResult<Session> account_post_session(const AccountClient& client, std::string_view path, const Json& body);
ApiResult<Me> get_me(const AccountClient& client, const std::string& access_token);
ApiError api_error_from_reply(std::uint16_t status, const Json& value);
// An error reply's body read as JSON, or null when it does not read, then api_error_from_reply.
ApiError api_error_from_body(std::uint16_t status, std::string_view body);

ApiResult<void> post_login_start(const AccountClient& client, std::string_view email, std::string_view lang);
ApiResult<Session> post_login_verify(const AccountClient& client, std::string_view email, std::string_view code,
                                     std::string_view device_name, std::string_view platform, std::string_view lang,
                                     const std::optional<std::string>& replace_device_id,
                                     const std::optional<Referral>& referral);
ApiResult<Session> post_refresh(const AccountClient& client, const std::string& refresh_token);
ApiResult<void> post_logout(const AccountClient& client, const std::string& refresh_token);
ApiResult<void> post_devices_revoke(const AccountClient& client, const std::string& access_token,
                                    std::string_view device_id, std::string_view lang);
ApiResult<Session> post_google_exchange(const AccountClient& client, std::string_view grant,
                                        std::string_view code_verifier, std::string_view device_name,
                                        std::string_view platform, std::string_view lang,
                                        const std::optional<std::string>& replace_device_id);

// This computer's name as sent at sign-in: "{name} (Linux)", or "Linux".
std::string computer_name();
// The same from given sources, for tests: the COMPUTERNAME value and the path of the host-name file.
std::string computer_name_from(const char* computername, const std::string& hostname_file);

// Bytes other than ASCII letters, digits and "-._~" become "%XX".
std::string percent_encode(std::string_view text);
std::string encode_query_pair(std::string_view name, std::string_view value);
// n bytes from the system's random source in unpadded base64url; a failing source is a panic.
std::string random_b64url(std::size_t n);
std::string sha256_b64url(std::string_view text);
// White space (Unicode) removed at both ends.
std::string trim_white_space(std::string_view s);
std::string b64url(const unsigned char* data, std::size_t size);

}  // namespace talvex
