/*
 * Fills in the production defaults of the account environment and opens addresses through GIO,
 * ignoring whether the launch worked.
 */
#include "app/account/account_env.h"

#include <gio/gio.h>

#include "config/account_hosts.h"

namespace talvex {

AccountEnv::AccountEnv() : hosts(configured_account_hosts()), clock(&system_clock()), open_browser(open_uri_with_gio) {}

void open_uri_with_gio(const std::string& uri) {
  GError* error = nullptr;
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  g_clear_error(&error);
}

}  // namespace talvex
