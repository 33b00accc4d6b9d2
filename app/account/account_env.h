#pragma once
// What the account code reaches outside the process with: the account API's hosts, the clock of
// token expiry and of the account check, and the desktop's browser. Production takes the build's
// hosts, the system clock and GIO; tests put in loopback hosts, a manual clock and a fake browser.
#include <chrono>
#include <functional>
#include <string>

#include "core/account/account_client.h"
#include "core/runtime/clock.h"

namespace talvex {

struct AccountEnv {
  AccountEnv();
  AccountHosts hosts;
  Clock* clock;
  // Hands an address to the desktop's browser; a browser that does not start is not looked at.
  std::function<void(const std::string& uri)> open_browser;
  // How long a browser sign-in waits for its callback.
  std::chrono::milliseconds google_wait{300'000};
};

// The desktop's default handler for the address, through GIO (no shell is involved).
void open_uri_with_gio(const std::string& uri);

}  // namespace talvex
