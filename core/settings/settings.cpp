#include "core/settings/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/diag/report_ids.h"
#include "core/log/applog.h"
#include "core/settings/pretty_json.h"

namespace talvex {
namespace {

constexpr const char* kAppFolder = "Lumen Quokkas";
constexpr const char* kFileName = "settings.json";

template <class T>
Result<T> read_name(std::string_view key, const Json& v) {
  if (v.is_string())
    if (auto value = value_from_name<T>(v.get_ref<const std::string&>())) return *value;
  return fail("invalid `" + std::string(key) + "`");
}

Result<bool> read_bool(std::string_view key, const Json& v) {
  if (auto b = json_bool(v)) return *b;
  return fail("invalid `" + std::string(key) + "`");
}

Result<std::optional<std::string>> read_optional_string(std::string_view key, const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return fail("invalid `" + std::string(key) + "`");
}

Result<std::optional<AccountSettings>> read_account(const Json& v) {
  if (v.is_null()) return std::optional<AccountSettings>();
  if (!v.is_object()) return fail("invalid `account`");
  AccountSettings a;
  bool has_email = false, has_token = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "email" || k == "refresh_token") {
      if (!it.value().is_string()) return fail("invalid `account." + k + "`");
      (k == "email" ? a.email : a.refresh_token) = it.value().get<std::string>();
      (k == "email" ? has_email : has_token) = true;
    } else if (k == "device_id") {
      auto d = read_optional_string("account.device_id", it.value());
      if (!d) return std::unexpected(d.error());
      a.device_id = std::move(*d);
    }
  }
  if (!has_email) return fail("missing `account.email`");
  if (!has_token) return fail("missing `account.refresh_token`");
  return std::optional<AccountSettings>(std::move(a));
}

// Reads one known member into s; false when the key is not one of the record's.
Result<bool> read_member(Settings& s, const std::string& k, const Json& v) {
  auto set = [](auto& out, auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return true;
  };
  if (k == "ui_lang") return set(s.ui_lang, read_name<UiLang>(k, v));
  if (k == "engine") return set(s.engine, read_name<Engine>(k, v));
  if (k == "sound_set") return set(s.sound_set, read_name<SoundSet>(k, v));
  if (k == "text_size") return set(s.text_size, read_name<TextSize>(k, v));
  if (k == "diag_auto") return set(s.diag_auto, read_bool(k, v));
  if (k == "diag_asked") return set(s.diag_asked, read_bool(k, v));
  if (k == "install_id") return set(s.install_id, read_optional_string(k, v));
  if (k == "hotkey") return set(s.hotkey, read_optional_string(k, v));
  if (k == "account") return set(s.account, read_account(v));
  if (k == "me_checked") {
    if (auto i = json_int(v)) return set(s.me_checked, Result<std::int64_t>(*i));
    return fail("invalid `me_checked`");
  }
  if (k == "threads") {
    if (v.is_null()) return set(s.threads, Result<std::optional<std::uint64_t>>());
    if (auto u = json_uint(v)) return set(s.threads, Result<std::optional<std::uint64_t>>(*u));
    return fail("invalid `threads`");
  }
  if (k == "history_days") {
    if (v.is_null()) return set(s.history_days, Result<std::optional<std::uint32_t>>());
    if (auto u = json_uint(v); u && *u <= std::numeric_limits<std::uint32_t>::max())
      return set(s.history_days, Result<std::optional<std::uint32_t>>(static_cast<std::uint32_t>(*u)));
    return fail("invalid `history_days`");
  }
  if (k == "autostart") {
    if (v.is_null()) return set(s.autostart, Result<std::optional<bool>>());
    if (auto b = json_bool(v)) return set(s.autostart, Result<std::optional<bool>>(*b));
    return fail("invalid `autostart`");
  }
  if (k == "me") {
    if (v.is_null()) return set(s.me, Result<std::optional<Me>>());
    auto me = read_me(v);
    if (!me) return std::unexpected(me.error().wrap("invalid `me`"));
    return set(s.me, Result<std::optional<Me>>(std::move(*me)));
  }
  return false;
}

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The program writes a few KiB; a larger file is not ours to read whole.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Also a link to a file not made yet: the save then creates that file and keeps the link. A path
// through a plain file (ENOTDIR) cannot hold one either.
bool is_missing(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Files set aside are kept, since each may hold a sign-in: the first under the name it always had,
// later ones beside it with a number, up to this many in all.
constexpr int kKeptUnreadFiles = 5;

std::vector<fs::path> set_aside_names(const fs::path& path) {
  const std::string bad = path.string() + ".bad";
  std::vector<fs::path> names{bad};
  for (int i = 1; i < kKeptUnreadFiles; ++i) names.emplace_back(bad + "." + std::to_string(i));
  return names;
}

// Renames from to `to` unless something is there already (then false with errno EEXIST), in one step
// where the file system can refuse to replace.
bool rename_to_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// With every name taken, the file last written longest ago makes room (the first in name order of
// equals). A folder cannot be replaced by a file: one is named only when all are folders, and the
// rename then fails.
fs::path name_to_replace(const std::vector<fs::path>& names) {
  const fs::path* oldest = nullptr;
  std::pair<time_t, long> oldest_time;
  for (const fs::path& name : names) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return name;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) continue;
    const std::pair<time_t, long> written{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (!oldest || written < oldest_time) {
      oldest = &name;
      oldest_time = written;
    }
  }
  return oldest ? *oldest : names.front();
}

// Moves a settings file that could not be used out of the way of the saves, to the first free one of
// its set-aside names. Returns 0, or the errno of the rename when the file is still in place.
int set_aside(const fs::path& path) {
  const std::vector<fs::path> names = set_aside_names(path);
  std::optional<fs::path> used;
  for (const fs::path& name : names) {
    if (rename_to_free_name(path, name)) {
      used = name;
      break;
    }
    if (errno != EEXIST) return errno;
  }
  if (!used) {
    fs::path oldest = name_to_replace(names);
    if (::rename(path.c_str(), oldest.c_str()) != 0) return errno;
    used = std::move(oldest);
  }
  log_line("talvex: settings: " + path.filename().string() + " could not be read; set aside as " +
           used->filename().string());
  return 0;
}

// Where a save writes. settings.json may be a link (dotfile managers keep the real file elsewhere):
// then the file it leads to is replaced, beside itself, and the link stays. A link that leads nowhere
// usable (a loop, a device, a folder) is replaced by a regular file as before.
struct SaveTarget {
  fs::path file;
  fs::path tmp;
};
SaveTarget save_target(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension(".json.tmp");
  std::error_code ec;
  fs::path target = path;
  for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
    if (hops == 40) return {path, tmp};
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return {path, tmp};
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  if (target == path) return {path, tmp};
  const auto st = fs::status(target, ec);
  if (fs::exists(st) && !fs::is_regular_file(st)) return {path, tmp};
  return {target, fs::path(target.string() + ".tmp")};
}

}  // namespace

fs::path settings_path() { return user_config_dir() / kAppFolder / kFileName; }

Result<Settings> parse_settings(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  // A top-level array is never written by the program; it is not read by position either.
  if (!doc->is_object()) return fail("settings are not an object");
  Settings s;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto r = read_member(s, it.key(), it.value());
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

std::string settings_to_text(const Settings& s) {
  Json j = Json::object();
  j["ui_lang"] = value_to_json(s.ui_lang);
  j["threads"] = optional_json(s.threads);
  j["engine"] = value_to_json(s.engine);
  if (s.account) {
    Json a = Json::object();
    a["email"] = s.account->email;
    a["refresh_token"] = s.account->refresh_token;
    a["device_id"] = optional_json(s.account->device_id);
    j["account"] = std::move(a);
  } else {
    j["account"] = nullptr;
  }
  j["me"] = s.me ? me_to_json(*s.me) : Json(nullptr);
  j["me_checked"] = s.me_checked;
  j["diag_auto"] = s.diag_auto;
  j["diag_asked"] = s.diag_asked;
  j["install_id"] = optional_json(s.install_id);
  j["sound_set"] = value_to_json(s.sound_set);
  j["text_size"] = value_to_json(s.text_size);
  j["history_days"] = optional_json(s.history_days);
  j["hotkey"] = optional_json(s.hotkey);
  j["autostart"] = optional_json(s.autostart);
  return write_pretty_json(j);
}

Settings load_settings_from(const fs::path& path) {
  Settings s;
  bool unusable = false;
  if (auto text = read_file(path, kMaxSettingsBytes)) {
    if (auto parsed = parse_settings(*text))
      s = std::move(*parsed);
    else
      unusable = true;
  } else {
    // Absent is the first start; a folder in its place is left alone (no save can replace it).
    unusable = !is_missing(path) && !is_folder(path);
  }
  if (unusable) {
    if (const int err = set_aside(path)) {
      log_line("talvex: settings: " + path.filename().string() + " could not be read nor set aside: " +
               std::strerror(err));
      s.unread_file_in_place = true;
    }
  }

  if (!s.diag_asked) s.diag_auto = false;
  if (!s.install_id) {
    s.install_id = new_install_id();
    (void)save_settings_to(path, s);
  }
  return s;
}

Settings load_settings() { return load_settings_from(settings_path()); }

Result<void> save_settings_to(const fs::path& path, Settings& s) {
  if (s.unread_file_in_place) {
    // The file the load could not read may hold the user's sign-in: it goes aside before anything
    // takes its place, and while it cannot, the change stays in memory only.
    if (!is_missing(path)) {
      if (const int err = set_aside(path))
        return std::unexpected(Error("cannot set aside the unread " + path.filename().string(), {std::strerror(err)}));
    }
    s.unread_file_in_place = false;
  }
  // A failure to create the folder shows up as a failed write below.
  (void)create_dirs(path.parent_path(), 0700);
  const SaveTarget target = save_target(path);
  return atomic_replace(target.file, settings_to_text(s), 0600, target.tmp);
}

void save_settings(Settings& s) { (void)save_settings_to(settings_path(), s); }

}  // namespace talvex
