/*
 * Keeps the known window class names in one table and matches window names against parts of it.
 * The three accessors return neighbouring slices whose borders come only from the header's counts,
 * so the order of the table is its grouping. names_match_list normalises each name once and then
 * tries it against the entries of whichever slice the caller passes.
 */
#include "core/paste/window_classes.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/runtime/utf8.h"

namespace talvex {

// An entry moved or added must be matched by its group's count, or the slices after it shift.
// Entries have to be lower case, because names are lower-cased before the comparison.
const std::array<std::string_view, kXtermLikeCount + kTerminalCount + kPasswordPromptCount> kWindowClassTable = {
    // xterm-like
    "xterm", "uxterm", "koi8rxterm", "urxvt", "rxvt", "mlterm", "st", "st-256color",
    // terminals
    "gnome-terminal", "gnome-terminal-server", "xfce4-terminal", "konsole", "alacritty", "kitty", "wezterm",
    "wezterm-gui", "tilix", "terminator", "foot", "footclient", "lxterminal", "mate-terminal", "qterminal",
    "terminology", "guake", "tilda", "sakura", "xfce4-terminal-wrapper",
    // password and authentication prompts
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1", "lxqt-policykit-agent", "lxpolkit", "xfce-polkit", "ukui-polkit",
    "polkit", "gcr-prompter", "gnome-keyring", "pinentry", "pinentry-gtk-2", "pinentry-gtk", "pinentry-gnome3",
    "pinentry-qt", "pinentry-qt4", "pinentry-curses", "pinentry-fltk", "pinentry-x11", "gnome-keyring-prompt",
    "ssh-askpass", "x11-ssh-askpass", "ksshaskpass", "lxqt-openssh-askpass", "gnome-ssh-askpass",
    "ssh-askpass-gnome", "kwalletd5", "kwalletd6", "kwallet-query"};

std::span<const std::string_view> xterm_like_classes() {
  return std::span(kWindowClassTable).subspan(0, kXtermLikeCount);
}
std::span<const std::string_view> terminal_classes() {
  return std::span(kWindowClassTable).subspan(kXtermLikeCount, kTerminalCount);
}
std::span<const std::string_view> password_prompt_classes() {
  return std::span(kWindowClassTable).subspan(kXtermLikeCount + kTerminalCount, kPasswordPromptCount);
}

namespace {

// Trims decoded characters, not bytes, since Unicode white space can take several bytes in UTF-8.
std::string trim_white_space(std::string_view s) {
  std::u32string chars = utf8_decode(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && is_white_space(chars[b])) ++b;
  while (e > b && is_white_space(chars[e - 1])) --e;
  return utf8_encode(std::u32string_view(chars).substr(b, e - b));
}

// Full lower-casing (one character may become several, as İ does), locale-independent.
std::string full_lower_case(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool name_matches(std::string_view name, std::string_view entry) {
  if (name == entry) return true;
  // The strict size test keeps the index below in range. The separator test lets "st" match
  // "st-direct" but not "steam".
  if (name.size() > entry.size() && name.starts_with(entry)) {
    char next = name[entry.size()];
    if (next == '-' || next == '.' || next == '_') return true;
  }
  // For "org.kde.konsole" and "konsole" the character at 15 - 7 - 1 = 7 is the dot before the
  // entry. The size test again keeps the subtraction from wrapping.
  return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

}  // namespace

bool names_match_list(const std::vector<std::string>& names, std::span<const std::string_view> list) {
  for (const auto& raw : names) {
    std::string name = full_lower_case(trim_white_space(raw));
    for (auto entry : list)
      if (name_matches(name, entry)) return true;
  }
  return false;
}

}  // namespace talvex
