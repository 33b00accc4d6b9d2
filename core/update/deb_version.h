#pragma once
// Debian package versions ([epoch:]upstream[-revision]) and their order as dpkg sorts them. The
// versions that dpkg's database and a deb's control file hold are compared this way: a revision
// ("0.1.21-1") sorts above its bare version and "~" below everything, unlike release versions.
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace talvex {

struct DebVersion {
  unsigned long epoch = 0;
  std::string upstream;
  std::string revision;  // empty when the version has none
};

Result<DebVersion> parse_deb_version(std::string_view text);
// Negative, zero or positive as a is older than, as old as, or newer than b.
int compare_deb_versions(const DebVersion& a, const DebVersion& b);

}  // namespace talvex
