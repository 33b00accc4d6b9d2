#pragma once
// Addresses of release files, split so that the host can be swapped for its partner while the
// scheme, user part, port, path, query and fragment stay exactly as they were.
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace talvex {

struct ReleaseUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // with its "@", or empty
  std::string host;      // lower case; an IPv6 literal keeps its brackets
  std::string port;      // with its ":", or empty
  std::string rest;      // path, query and fragment as written

  std::string text() const { return scheme + "://" + userinfo + host + port + rest; }
  bool operator==(const ReleaseUrl&) const = default;
};

// Absolute addresses with an authority only; spaces and control characters are refused.
Result<ReleaseUrl> parse_release_url(std::string_view text);

}  // namespace talvex
