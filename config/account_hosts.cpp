/*
 * Copies the two maker hosts into AccountHosts, leaving its other fields at their defaults.
 */
#include "config/account_hosts.h"

#include "config/maker_hosts.h"

namespace talvex {

AccountHosts configured_account_hosts() {
  AccountHosts h;
  h.web = std::string(maker_web_host());
  h.regional = std::string(maker_ru_api_host());
  return h;
}

}  // namespace talvex
