/*
 * Gets a referral code out of plain text, a file name or the APPIMAGE variable; each route ends in
 * referral_code, so one rule decides what counts as a code and how it is written.
 */
#include "core/account/referral.h"

#include <re2/re2.h>

#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

std::string trim_white(std::string_view s) {
  // Decoded first so that the white-space test sees whole code points, not single bytes of a
  // longer character.
  std::u32string text = utf8_decode(s);
  std::size_t b = 0, e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return utf8_encode(std::u32string_view(text).substr(b, e - b));
}

const RE2& referral_pattern() {
  // \d spelled as Unicode decimal digits: RE2's \d is ASCII only.
  static const RE2 re(R"((?i)\.ref-([a-z0-9]{3,20})(?: ?\(\p{Nd}+\))?\.(?:exe|appimage)$)");
  return re;
}

}  // namespace

std::optional<std::string> referral_code(std::string_view text) {
  std::string code = trim_white(text);
  // Counts bytes, which equal characters in any text that passes the ASCII check below.
  if (code.size() < 3 || code.size() > 20) return std::nullopt;
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return code;
}

// For "dir/setup.ref-abc123 (1).exe" the cut leaves "setup.ref-abc123 (1).exe", the pattern lets
// the copy number through, and the group "abc123" comes back as "ABC123".
std::optional<std::string> referral_from_file_name(std::string_view name) {
  std::string n = trim_white(name);
  if (auto cut = n.find_last_of("/\\"); cut != std::string::npos) n = n.substr(cut + 1);
  std::string group;
  if (!RE2::PartialMatch(n, referral_pattern(), &group)) return std::nullopt;
  return referral_code(group);
}

std::optional<std::string> installer_ref_path() {
  auto image = env_var("APPIMAGE");
  if (!image) return std::nullopt;
  std::string file = fs::path(*image).filename().string();
  if (file.empty() || file == ".." || file == ".") return std::nullopt;
  return referral_from_file_name(utf8_lossy(file));
}

}  // namespace talvex
