#pragma once
// The release manifest the update endpoints serve: "version", optional "notes" and "pub_date", and
// the package's "url" and "signature", either at the top or per platform under "platforms" (keys
// such as "linux-x86_64" or, for one kind of package, "linux-x86_64-deb").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace talvex {

struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// platform_keys: the keys to look for under "platforms", most specific first.
Result<ReleaseManifest> parse_release_manifest(std::string_view text, const std::vector<std::string>& platform_keys);

}  // namespace talvex
