#include "config/account_hosts.h"

namespace talvex {

AccountHosts configured_account_hosts() {
  AccountHosts h;
  h.web = TALVEX_ACCOUNT_WEB_HOST;
  h.regional = TALVEX_ACCOUNT_REGIONAL_HOST;
  return h;
}

}  // namespace talvex
