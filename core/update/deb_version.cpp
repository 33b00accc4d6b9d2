/*
 * Parses Debian package versions and orders them as dpkg does. parse_deb_version splits the text
 * into epoch, upstream part and revision and refuses malformed input; compare_deb_versions then
 * compares these fields in that order, and the first difference decides.
 */
#include "core/update/deb_version.h"

#include <charconv>
#include <climits>

namespace talvex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool only_of(std::string_view s, std::string_view extra) {
  for (char c : s)
    if (!is_digit(c) && !is_alpha(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// dpkg's weight of a character in a non-digit run: "~" before the end, the end before letters,
// letters before everything else.
int weight(char c) {
  // A digit weighs the same as the end of the text, since both end a non-digit run.
  if (is_digit(c)) return 0;
  if (is_alpha(c)) return static_cast<unsigned char>(c);
  if (c == '~') return -1;
  if (c) return static_cast<unsigned char>(c) + 256;
  return 0;
}

// Alternating runs of non-digits (compared by weight) and digits (compared as numbers).
int compare_part(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int wa = weight(at(a, i)), wb = weight(at(b, j));
      // "1.0~rc1" against "1.0" compares "~" with the end, -1 against 0, and so sorts first.
      if (wa != wb) return wa - wb;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    // Without leading zeros the longer digit run is the larger number, so the first differing
    // digit counts just for runs of equal length. In "10" against "9" it is negative, but the
    // digit left over in "10" wins. No number is built, so long runs cannot overflow.
    int first_diff = 0;
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      if (!first_diff) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

}  // namespace

Result<DebVersion> parse_deb_version(std::string_view text) {
  // Copied before trimming, so error messages quote the text as it was given.
  const std::string shown(text);
  auto bad = [&](const char* why) { return fail("the package version \"" + shown + "\" " + why); };
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return bad("is empty");
  DebVersion v;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = text.substr(0, colon);
    auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), v.epoch);
    // The number must fill the whole epoch: "1a:2" stops at the "a" and is refused.
    if (epoch.empty() || ec != std::errc() || end != epoch.data() + epoch.size() || v.epoch > INT_MAX)
      return bad("has a bad epoch");
    text.remove_prefix(colon + 1);
  }
  // The last hyphen separates the revision, so the upstream part may hold hyphens: "1:2.3-4-5"
  // gives epoch 1, upstream "2.3-4" and revision "5".
  if (auto hyphen = text.rfind('-'); hyphen != std::string_view::npos) {
    v.revision = text.substr(hyphen + 1);
    if (v.revision.empty()) return bad("has an empty revision");
    text = text.substr(0, hyphen);
  }
  v.upstream = text;
  if (v.upstream.empty()) return bad("has an empty upstream part");
  if (!only_of(v.upstream, ".-+~:") || !only_of(v.revision, ".+~")) return bad("holds a character dpkg refuses");
  return v;
}

// The sign of the result carries the order, not its size. An empty revision equals "0", because
// leading zeros are skipped: "1.0" and "1.0-0" compare as 0.
int compare_deb_versions(const DebVersion& a, const DebVersion& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  if (int c = compare_part(a.upstream, b.upstream)) return c;
  return compare_part(a.revision, b.revision);
}

}  // namespace talvex
