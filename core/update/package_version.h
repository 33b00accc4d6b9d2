#pragma once
// The version a downloaded package says it installs, and the rule that an update installs only the
// version it offered, newer than the running one. A release manifest is signed nowhere: a stale or
// compromised manifest host could offer an old, genuinely signed package under a new version number.
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace talvex {

// The VERSION tag of an rpm package's main header, read through fd from offset 0 (the lead, the
// signature header and the main header are checked for their magic and bounds; nothing is unpacked).
Result<std::string> rpm_package_version(int fd);

// Succeeds when package_version is the offered version (as release versions compare) and newer than
// the running one; the refusal names the versions involved.
Result<void> check_package_version(std::string_view package_version, std::string_view offered,
                                   std::string_view running);

// Succeeds when nothing of the package is installed, or when package_version is newer than the
// installed package's version, both as dpkg orders them: dpkg itself would otherwise downgrade (a
// copy still running after the user upgraded the package is offered what is now an older release).
Result<void> check_installed_version(std::string_view package_version, const std::optional<std::string>& installed);

}  // namespace talvex
