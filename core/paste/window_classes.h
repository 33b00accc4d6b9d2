#pragma once
// Window classes that change how text is pasted (terminals) or whether it may be pasted at all
// (password and authentication prompts), and the loose matching of WM_CLASS names against them.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// One ordered table: 8 xterm-like terminals, 20 other terminals, 29 password prompts.
inline constexpr std::size_t kXtermLikeCount = 8;
inline constexpr std::size_t kTerminalCount = 20;
inline constexpr std::size_t kPasswordPromptCount = 29;
extern const std::array<std::string_view, kXtermLikeCount + kTerminalCount + kPasswordPromptCount> kWindowClassTable;

// Terminals that paste the PRIMARY selection with Shift+Insert.
std::span<const std::string_view> xterm_like_classes();
// Terminals that paste with Ctrl+Shift+V.
std::span<const std::string_view> terminal_classes();
// Known password and authentication prompts.
std::span<const std::string_view> password_prompt_classes();

// Whether one of the window names matches one entry of the list. A name is trimmed and lower-cased
// (full Unicode) and then matches an entry when it equals it, when it continues the entry with
// "-", "." or "_" (xterm-256color), or when it ends in "." plus the entry (org.wezfurlong.wezterm).
bool names_match_list(const std::vector<std::string>& names, std::span<const std::string_view> list);

}  // namespace talvex
