/*
 * Renders a CloudError as a description or a user text, and decides from its kind and code whether
 * falling back is allowed.
 */
#include "core/cloud/cloud_error.h"

namespace talvex {

std::string describe_cloud_error(const CloudError& e) {
  return e.network ? "network: " + e.text : e.code + ": " + e.message;
}

std::string cloud_failure_key(const CloudError& e, const std::function<std::string(const std::string&)>& ui_text) {
  // An "auth" error hides the server's message even when it has one.
  if (e.network || e.code == "auth" || e.message.empty()) return ui_text("cloud_failed");
  if (e.message == e.code) return ui_text(e.code == "in_use" ? "cloud_in_use" : "cloud_failed");
  return e.message;
}

bool cloud_error_allows_fallback(const CloudError& e) {
  return e.network || e.code == "server" || e.code == "busy";
}

}  // namespace talvex
