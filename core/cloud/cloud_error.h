#pragma once
// The error of the cloud client: a transport or client-side failure, or a failure the server reported.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

struct CloudError {
  bool network = true;
  std::string text;     // network error text
  std::string code;     // server error code
  std::string message;  // server error message
  static CloudError net(std::string t) { return {true, std::move(t), {}, {}}; }
  static CloudError server(std::string c, std::string m) { return {false, {}, std::move(c), std::move(m)}; }
  bool operator==(const CloudError&) const = default;
};

// "network: {}" or "{code}: {message}".
std::string describe_cloud_error(const CloudError& e);

// The text shown for a failed cloud recognition, with the interface texts looked up through ui_text:
// cloud_failed for a network error, "auth" or an empty message; cloud_in_use (or cloud_failed) when
// the message only repeats the code; otherwise the server's own message.
std::string cloud_failure_key(const CloudError& e, const std::function<std::string(const std::string&)>& ui_text);

// Network failures and the server's "server" and "busy" leave the local engine to try.
bool cloud_error_allows_fallback(const CloudError& e);

// The recognised text of a stream and what it met on the way.
struct CloudFinal {
  std::string text;
  std::optional<CloudError> error;  // a server error that arrived after the final text
  double audio_s = 0.0;
};

}  // namespace talvex
