#pragma once
// Release versions as manifests write them (semantic versions, an optional leading "v") and their
// order: numbers compared as numbers, a pre-release below its release, build metadata ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace talvex {

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

Result<ReleaseVersion> parse_release_version(std::string_view text);
// Negative, zero or positive as a is older than, as old as, or newer than b.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace talvex
