#pragma once
// Where the account API is reached in this build.
#include "core/account/account_client.h"

namespace talvex {

// The maker's web host and the regional API host, with the compiled-in roots. Constants of the build:
// nothing at run time changes them.
AccountHosts configured_account_hosts();

}  // namespace talvex
