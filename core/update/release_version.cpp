/*
 * Parses release versions and orders them. parse_release_version peels off the "v", the build
 * metadata and the pre-release part, then needs exactly three numbers in what is left.
 * compare_versions relies on the parser's refusal of leading zeros and expects versions that came
 * from it.
 */
#include "core/update/release_version.h"

#include <charconv>

namespace talvex {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool read_number(std::string_view s, std::uint64_t& out) {
  // A leading zero is refused, though "0" alone is fine. from_chars reports a number too large for
  // 64 bits, which fails here too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return !(is_digits(s) && s.size() > 1 && s[0] == '0');
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  const std::string bad = "invalid version " + std::string(text);
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  // Metadata must go first, as it may contain a dash: in 1.2.3+a-b there is no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(s.substr(plus + 1)))
      if (id.empty()) return fail(bad);
    s = s.substr(0, plus);
  }
  ReleaseVersion v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(s.substr(dash + 1))) {
      if (!valid_identifier(id)) return fail(bad);
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split_dots(s);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return fail(bad);
  return v;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release is the higher one, as true sorts above false; two releases
  // compare equal.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    int c = 0;
    if (xn && yn) {
      // With no leading zeros, the longer number is the larger, so 10 sorts above 9 and numbers of
      // any length compare without overflow.
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = cmp(x.compare(y), 0);
    }
    if (c) return c;
  }
  // All shared identifiers are equal, so the longer list is newer: alpha.1 is above alpha.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace talvex
