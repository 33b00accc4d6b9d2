// The test build's account hosts, in place of the shipped ones: a loopback port where nothing
// answers, so a stored account's check fails at once without any traffic leaving the machine.
#include "config/account_hosts.h"

namespace talvex {

AccountHosts configured_account_hosts() {
  AccountHosts h;
  h.web = "https://127.0.0.1:9";
  h.regional = "https://127.0.0.1:9";
  return h;
}

}  // namespace talvex
