/*
 * Splits an address into the parts of ReleaseUrl, checking each as it goes, so that joining them
 * again gives the same address apart from the lowered scheme and host. The scheme is cut off
 * first, then the authority up to the path, query or fragment, and last the user part, host and
 * port within it.
 */
#include "core/update/release_url.h"

#include <algorithm>

namespace talvex {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace

Result<ReleaseUrl> parse_release_url(std::string_view text) {
  const std::string bad = "invalid address " + std::string(text);
  // Read as unsigned, bytes from 0x80 up are not negative and so pass this test.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return fail(bad);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(bad);
  ReleaseUrl u;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                               c == '-' || c == '.'));
    if (!ok) return fail(bad);
  }
  u.scheme = lowered(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  u.rest = auth_end == std::string_view::npos ? "" : std::string(rest.substr(auth_end));
  // The last "@" ends the user part: a@b@host has the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 literal are not port marks, so in [::1]:443 the port is looked for
  // only after the bracket.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(bad);
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (host.empty() || host == "[]") return fail(bad);
  if (!port.empty()) {
    if (port[0] != ':') return fail(bad);
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return fail(bad);
  }
  u.host = lowered(host);
  u.port = std::string(port);
  return u;
}

}  // namespace talvex
