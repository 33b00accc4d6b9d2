#pragma once
// The user's settings as stored in settings.json: read once at start, written back in full after
// every change. The record here is a plain value; the application keeps it under its settings lock
// and holds that lock across every change and the save that follows it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/account_records.h"
#include "core/runtime/error.h"
#include "core/runtime/fs.h"
#include "core/settings/setting_values.h"

namespace talvex {

// The stored sign-in. refresh_token is a secret: never log or show it.
struct AccountSettings {
  std::string email;
  std::string refresh_token;
  std::optional<std::string> device_id;
  bool operator==(const AccountSettings&) const = default;
};

inline constexpr std::uint32_t kDefaultHistoryDays = 30;

// Members in the order they are written.
struct Settings {
  UiLang ui_lang = UiLang::System;
  std::optional<std::uint64_t> threads;  // none: chosen from the processor count
  Engine engine = Engine::Cloud;
  std::optional<AccountSettings> account;
  std::optional<Me> me;  // the cached account profile
  std::int64_t me_checked = 0;  // Unix seconds when `me` was stored; 0 when never
  bool diag_auto = false;
  bool diag_asked = false;
  std::optional<std::string> install_id;
  SoundSet sound_set = SoundSet::Pup;
  TextSize text_size = TextSize::Medium;
  std::optional<std::uint32_t> history_days = kDefaultHistoryDays;  // none: no time limit
  std::optional<std::string> hotkey;  // text form of the dictation key; none: the default key
  std::optional<bool> autostart;      // none: not decided yet
  // Not stored. Set by loading when settings.json could be neither read nor set aside: it may hold
  // the user's sign-in and choices, so no save writes over it until one manages to set it aside.
  bool unread_file_in_place = false;
  bool operator==(const Settings&) const = default;
};

// <config folder>/Lumen Quokkas/settings.json, where the config folder is XDG_CONFIG_HOME when it is
// absolute, else ~/.config, else the temporary folder. Creates nothing.
fs::path settings_path();

// Strict reading of a settings document: one object; known members by their rules, unknown ones
// skipped, a member given twice, a wrong type or an out-of-range number is an error; absent members
// take their defaults. No defaults are fixed up here (see load_settings).
Result<Settings> parse_settings(std::string_view text);
// The file's content: every member in order, nulls included, pretty-printed, no final newline.
std::string settings_to_text(const Settings& s);

// Reads the file at path and never fails: anything wrong gives the default record. A file that exists
// but cannot be read or parsed is first renamed beside it, so that the save below does not destroy the
// user's sign-in and choices, and a line naming where it went is logged: to "<name>.bad", or when that
// is taken to the first free of "<name>.bad.1" to "<name>.bad.4"; with all five taken it replaces the
// one last written longest ago. When that rename fails, the record remembers it
// (unread_file_in_place). diag_auto is cleared unless diag_asked is set. When install_id is null a new
// one is made and the record saved at once.
Settings load_settings_from(const fs::path& path);
Settings load_settings();

// The one writer of the settings file. Writes the record through "settings.json.tmp" (mode 0600 from
// creation) renamed over the file, in a folder created with mode 0700. When the file is a link to a
// regular file (or to none yet), that file is replaced through a temporary file beside it and the
// link stays. A record loaded while an unread file stayed in place first tries again to set that
// file aside (clearing the mark when it is gone) and writes nothing while it is still there.
Result<void> save_settings_to(const fs::path& path, Settings& s);
// The application's save: failures are silent and leave the file as it was; the record in memory
// keeps the change and the next successful save writes it.
void save_settings(Settings& s);

}  // namespace talvex
