/*
 * Runs the loading and saving of settings against real files in a temporary folder and compares
 * bytes, modes and log lines. A load returns the stored record, or defaults with a new identifier
 * that it saves at once. A file it cannot read is first renamed to one of five names; if that
 * fails it stays where it is and unread_file_in_place travels with the record, so that later saves
 * know not to write over it. The last tests check the number format and layout of the JSON writer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <vector>

#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "core/settings/pretty_json.h"
#include "core/settings/settings.h"
#include "tests/support/log_lines.h"
#include "tests/support/settings_aside.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
// the file closed before the caller loads it or sets its time.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file gives a marker text instead of an exception, so a comparison with the expected
// bytes fails with a readable message.
std::string bytes_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// The mask keeps the setuid, setgid and sticky bits, so a comparison with 0600 also shows that
// none of them is set. If stat fails, the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Default record apart from the identifier a load makes.
Settings defaults_with_id(const Settings& loaded) {
  Settings d;
  d.install_id = loaded.install_id;
  return d;
}

// Finds a line anywhere in the snapshot, however old it is. Tests that must prove a new line was
// written compare log_count before and after instead.
bool log_contains(std::string_view needle) {
  auto lines = applog_snapshot();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
}

// Values chosen to strain the writer and the reader: the largest 64-bit number, a negative time,
// quotes, backslashes, control characters, Cyrillic text and a device with its optional members
// empty. The bytes are compared with full.json, so a change here needs the same change in that
// fixture.
Settings full_record() {
  Settings s;
  s.ui_lang = UiLang::Ru;
  s.threads = 18446744073709551615ull;
  s.engine = Engine::Local;
  s.account = AccountSettings{"anna@example.org", "rt-\"secret\"\\/1", std::nullopt};
  Me me;
  me.email = "анна@example.org";
  me.usage = Usage{"2026-12", 12.5, 36000};
  me.devices.push_back(Device{"dev-1", "Ноутбук\t\"домашний\"", "linux", "2026-12-01T10:00:00Z", true});
  me.devices.push_back(Device{"dev-2", std::nullopt, std::nullopt, std::nullopt, false});
  me.max_devices = 3;
  s.me = me;
  s.me_checked = -1;
  // Must go with diag_asked: a load turns diag_auto off when the user was never asked, and the
  // record would then not come back equal.
  s.diag_auto = true;
  s.diag_asked = true;
  s.install_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  s.sound_set = SoundSet::UltraMinimal;
  s.text_size = TextSize::XLarge;
  s.history_days = std::nullopt;
  s.hotkey = std::string("Ctrl+Shift+KeyD\x01\x1f\b\f\n\r");
  s.autostart = false;
  return s;
}

class SettingsFile : public ::testing::Test {
 protected:
  // Declared first because members are built in order and the two below use the folder.
  // Destruction runs the other way, so the variable's guard ends before the folder's.
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
  fs::path path = dir / "Lumen Quokkas" / "settings.json";
};

TEST_F(SettingsFile, PathFollowsXdgRules) {
  EXPECT_EQ(settings_path(), path);
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  // The XDG rules accept absolute paths only, so a relative value is ignored just like an empty
  // one and the path falls back to HOME.
  for (const char* ignored : {"relative/config", ""}) {
    ScopedEnv x("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(settings_path(), home.path() / ".config" / "Lumen Quokkas" / "settings.json");
  }
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  // An empty HOME counts as missing. The expected path is built from home_dir() because the
  // account's folder differs between machines; the last check rules out that the empty value
  // itself came back.
  ScopedEnv empty_home("HOME", "");
  ASSERT_TRUE(home_dir().has_value());  // from the account database
  EXPECT_EQ(settings_path(), fs::path(*home_dir()) / ".config" / "Lumen Quokkas" / "settings.json");
  EXPECT_NE(*home_dir(), "");
}

TEST_F(SettingsFile, FirstStartCreatesThePrivateFile) {
  Settings s = load_settings();
  ASSERT_TRUE(s.install_id);
  EXPECT_EQ(s.install_id->size(), 36u);
  EXPECT_EQ(s, defaults_with_id(s));
  EXPECT_EQ(bytes_of(path), settings_to_text(s));
  // The file holds a sign-in token, so neither it nor the folder created for it may be open to
  // other users.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(path.string() + ".bad"));
  // The next start reads the same identifier back and writes nothing new.
  EXPECT_EQ(load_settings(), s);
}

// An empty object is a valid file, so nothing is set aside. It is rewritten only because it has no
// install_id: the load makes one and must store it, or the next start would get another.
TEST_F(SettingsFile, EmptyObjectGivesDefaultsAndIsRewritten) {
  write_bytes(path, "{}");
  Settings s = load_settings_from(path);
  EXPECT_EQ(s, defaults_with_id(s));
  EXPECT_EQ(bytes_of(path), settings_to_text(s));
  EXPECT_FALSE(fs::exists(path.string() + ".bad"));
}

TEST_F(SettingsFile, UnreadableFilesGiveDefaultsAndAreSetAside) {
  // Ends in a comma so that a case can continue the object: the loop drops the case's opening
  // brace and appends the rest, so {"threads": -1} becomes the sign-in followed by "threads": -1}.
  // The odd token is what the log is searched for afterwards.
  const std::string valid_prefix = R"({"engine": "local", "account": {"email": "a@b.c", "refresh_token": "tok-XYZZY"},)";
  // Several numbers lie one step outside their range: 18446744073709551616 is 2^64, 4294967296 is
  // 2^32 and 9223372036854775808 is 2^63. 1e1 is refused although it equals 10, because a number
  // written with an exponent is read as a float.
  const char* cases[] = {
      "",
      " \n\t\r ",
      "\xEF\xBB\xBF{}",
      "x{}",
      "{} {}",
      "{}x",
      R"({"engine": "local", "engine": "cloud"})",
      R"({"engine": "Local"})",
      R"({"ui_lang": null})",
      R"({"threads": "4"})",
      R"({"threads": -1})",
      R"({"threads": 18446744073709551616})",
      R"({"history_days": -1})",
      R"({"history_days": 7.5})",
      R"({"history_days": 1e1})",
      R"({"history_days": 4294967296})",
      R"({"me_checked": 1.5})",
      R"({"me_checked": 9223372036854775808})",
      R"({"diag_auto": 1})",
      R"({"autostart": "true"})",
      R"({"install_id": 5})",
      R"({"sound_set": {"pup": null}})",
      R"({"account": {"email": "a@b.c"}})",
      R"({"account": {"refresh_token": "tok-XYZZY"}})",
      R"({"account": {"email": "a@b.c", "refresh_token": "tok-XYZZY", "device_id": 7}})",
      R"({"account": {"email": "a@b.c", "refresh_token": "tok-XYZZY", "email": "x"}})",
      R"({"account": "a@b.c"})",
      R"({"me": {"email": null}})",
      R"({"me": {"max_devices": -1}})",
      R"({"me": {"usage": {"used_s": "12"}}})",
      R"({"me": {"devices": [{"current": "yes"}]}})",
      R"({"hotkey": "AltGr\u0001"   )",
      "{\"hotkey\": \"Alt\x01Gr\"}",
      "{\"hotkey\": \"\xC3\x28\"}",
      R"({"unknown": [1, 2,]})",
      R"(["system", null, "cloud"])",
      "null",
  };
  for (const char* tail : cases) {
    // Each case but the first few keeps a valid sign-in in front of the fault.
    const std::string content = std::string(tail).starts_with("{\"") ? valid_prefix + (tail + 1) : tail;
    SCOPED_TRACE(content);
    // With the name still taken by the previous case, this file would go to the second name and
    // the check of the .bad file would see old bytes.
    fs::remove(path.string() + ".bad");
    write_bytes(path, content);
    Settings s = load_settings_from(path);
    // One fault rejects the whole file: the valid engine and account in front of it are not
    // carried over into the record.
    EXPECT_EQ(s, defaults_with_id(s));
    EXPECT_EQ(bytes_of(path.string() + ".bad"), content);
    EXPECT_EQ(bytes_of(path), settings_to_text(s));
    EXPECT_TRUE(log_contains("talvex: settings: settings.json could not be read; set aside as settings.json.bad"));
    // The refresh token stands in the unreadable text, so a log line that quoted the file would
    // give it away.
    EXPECT_FALSE(log_contains("XYZZY"));
  }
}

// The log names only the file, without its folder. The same line can come from several starts,
// which is why callers count it.
std::string set_aside_line(const fs::path& name) {
  return "talvex: settings: settings.json could not be read; set aside as " + name.filename().string();
}

// Starts that each find settings.json unreadable: every file set aside is kept, the first five under
// their own names in turn; after that each replaces the one written longest ago. Each start logs the
// name it used.
TEST_F(SettingsFile, UnreadableFilesInARowAreEachKept) {
  const auto names = test::set_aside_names(path);
  // Start n gets the time base + n seconds, so the ages differ clearly even if the loop is faster
  // than the file system's clock. Renaming keeps that time. At start 6 the names hold seconds 1 to
  // 5 and the first is replaced; at start 7 they hold 6, 2, 3, 4 and 5, so the second is the
  // oldest.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> expected(names.size());
  // Start 6 replaces the first file (written longest ago), start 7 the second.
  const std::size_t used_by_start[] = {0, 1, 2, 3, 4, 0, 1};
  for (int start = 1; start <= 7; ++start) {
    SCOPED_TRACE(start);
    const std::string content = "{\"account\": {\"email\": \"a@b.c\", \"refresh_token\": \"t" + std::to_string(start) +
                                "\"}, \"engine\": \"Local\"}";
    write_bytes(path, content);
    fs::last_write_time(path, base + std::chrono::seconds(start));
    const std::size_t used = used_by_start[start - 1];
    const auto lines_before = test::log_count(set_aside_line(names[used]));
    Settings s = load_settings_from(path);
    EXPECT_EQ(s, defaults_with_id(s));
    EXPECT_FALSE(s.unread_file_in_place);
    EXPECT_EQ(bytes_of(path), settings_to_text(s));
    expected[used] = content;
    // All names are compared at each start, so a file moved to the wrong place or lost from
    // another name shows up at once. An unused name has an empty expected text and must not exist.
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(fs::exists(names[i]) ? bytes_of(names[i]) : "", expected[i]) << names[i];
    EXPECT_EQ(test::log_count(set_aside_line(names[used])), lines_before + 1);
  }
  // The sixth and seventh files must replace earlier ones, not open a further name.
  EXPECT_FALSE(fs::exists(path.string() + ".bad.5"));
}

// Which name an unreadable file goes to, given what already takes the names: the first free one;
// with none free, the file written longest ago, never a folder.
TEST_F(SettingsFile, AnUnreadableFileGoesToTheFirstFreeNameElseReplacesTheOldest) {
  const auto names = test::set_aside_names(path);
  enum class Kind { file, folder, dangling_link };
  struct Taken {
    std::size_t name;
    Kind kind;
    int age_s = 0;  // of a file: how long ago it was written
  };
  struct Case {
    const char* what;
    std::vector<Taken> taken;
    // An index into the names, so 0 is a real answer and differs from an empty optional.
    std::optional<std::size_t> used;  // none: the file cannot be set aside
  };
  // A free name wins over age: with only the second and third taken, the first is used. Ages of
  // 100, 200, 300, 900 and 50 seconds select index 3, and equal ages select index 0. A single file
  // among folders is replaced even if it was written just now.
  const Case cases[] = {
      {"none taken", {}, 0},
      {"the first taken", {{0, Kind::file, 10}}, 1},
      {"the first two taken", {{0, Kind::file, 10}, {1, Kind::file, 20}}, 2},
      {"a gap before the second", {{1, Kind::file, 10}, {2, Kind::file, 10}}, 0},
      {"the first a folder", {{0, Kind::folder}}, 1},
      {"the first a link to nothing", {{0, Kind::dangling_link}}, 1},
      {"all files, the fourth the oldest",
       {{0, Kind::file, 100}, {1, Kind::file, 200}, {2, Kind::file, 300}, {3, Kind::file, 900}, {4, Kind::file, 50}},
       3},
      {"all files of one age", {{0, Kind::file, 60}, {1, Kind::file, 60}, {2, Kind::file, 60}, {3, Kind::file, 60},
                                {4, Kind::file, 60}}, 0},
      {"four folders and a file just written",
       {{0, Kind::folder}, {1, Kind::folder}, {2, Kind::file, 0}, {3, Kind::folder}, {4, Kind::folder}}, 2},
      {"all folders", {{0, Kind::folder}, {1, Kind::folder}, {2, Kind::folder}, {3, Kind::folder}, {4, Kind::folder}},
       std::nullopt},
  };
  const std::string content = "{\"account\": {\"email\": \"a@b.c\", \"refresh_token\": \"t\"}, \"engine\": 1}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    const auto now = fs::file_time_type::clock::now();
    // The text names the place it was put in, so a later comparison tells an untouched file from
    // one that was moved or overwritten.
    auto before = [&](const Taken& t) { return "older " + names[t.name].filename().string(); };
    for (const Taken& t : c.taken) {
      if (t.kind == Kind::file) {
        write_bytes(names[t.name], before(t));
        fs::last_write_time(names[t.name], now - std::chrono::seconds(t.age_s));
      } else if (t.kind == Kind::folder) {
        // Writing a file inside creates the folder as its parent and also gives the test something
        // whose survival it can check.
        write_bytes(names[t.name] / "inside", before(t));
      } else {
        // A link whose target is missing looks absent to fs::exists, which follows links, yet its
        // name is taken and renaming onto it would destroy the link. The checks below therefore
        // use symlink_status and is_symlink.
        fs::create_symlink(dir / "nowhere", names[t.name]);
      }
    }
    write_bytes(path, content);
    const auto lines_before = c.used ? test::log_count(set_aside_line(names[*c.used])) : 0;
    Settings s = load_settings_from(path);
    EXPECT_EQ(s.unread_file_in_place, !c.used);

    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i].filename().string());
      const auto taken = std::find_if(c.taken.begin(), c.taken.end(), [&](const Taken& t) { return t.name == i; });
      // An empty optional equals no index, so when nothing could be set aside each taken name goes
      // through the branches that expect it unchanged.
      if (c.used == i) {
        EXPECT_EQ(bytes_of(names[i]), content);
      } else if (taken == c.taken.end()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(names[i])));
      } else if (taken->kind == Kind::file) {
        EXPECT_EQ(bytes_of(names[i]), before(*taken));
      } else if (taken->kind == Kind::folder) {
        EXPECT_EQ(bytes_of(names[i] / "inside"), before(*taken));
      } else {
        EXPECT_TRUE(fs::is_symlink(names[i]));
      }
    }
    if (c.used) {
      EXPECT_EQ(bytes_of(path), settings_to_text(s));
      EXPECT_EQ(test::log_count(set_aside_line(names[*c.used])), lines_before + 1);
    } else {
      // With no name to move it to, the unreadable file must stay as it was; writing defaults here
      // would lose the sign-in in it.
      EXPECT_EQ(bytes_of(path), content);
      EXPECT_TRUE(test::log_has("talvex: settings: settings.json could not be read nor set aside: Is a directory"));
    }
    EXPECT_FALSE(fs::exists(path.string() + ".bad.5"));
  }
}

// A sign-in followed by one bad member, and every name it could be set aside under a folder with
// something in it: the file can be neither read nor renamed. No save writes over it until one
// manages to set it aside; that one writes the record, and later saves leave the .bad file alone.
TEST_F(SettingsFile, UnreadFileThatCannotBeSetAsideIsNotWrittenOver) {
  const std::string content =
      "{\n  \"account\": {\"email\": \"a@b.c\", \"refresh_token\": \"tok-XYZZY\", \"device_id\": \"d1\"},\n"
      "  \"install_id\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n  \"history_days\": -1\n}";
  const fs::path bad = path.string() + ".bad";
  write_bytes(path, content);
  test::block_setting_aside(path);

  Settings s = load_settings_from(path);
  EXPECT_TRUE(s.unread_file_in_place);
  // defaults_with_id copies only the identifier, so the flag is set by hand. Apart from these two
  // the record is the default one, without the valid account from the file.
  EXPECT_EQ(s, [&] {
    Settings d = defaults_with_id(s);
    d.unread_file_in_place = true;
    return d;
  }());
  EXPECT_TRUE(log_contains("talvex: settings: settings.json could not be read nor set aside: Is a directory"));
  EXPECT_EQ(bytes_of(path), content);

  // Any later save, the application's own included, is refused while the file cannot go aside.
  s.autostart = true;
  auto refused = save_settings_to(path, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "cannot set aside the unread settings.json: Is a directory");
  s.text_size = TextSize::Large;
  save_settings(s);  // the application's save, at settings_path()
  // A refused save leaves the flag set, so the next save tries again to set the file aside before
  // it writes anything.
  EXPECT_TRUE(s.unread_file_in_place);
  EXPECT_EQ(bytes_of(path), content);
  EXPECT_EQ(bytes_of(bad / "older"), "an older unreadable file's folder");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // The first folder is gone: the next save sets the file aside there, then writes the record with
  // its changes.
  fs::remove_all(bad);
  ASSERT_TRUE(save_settings_to(path, s));
  // The save clears the flag in the caller's own record. If it stayed set, the next save would
  // treat the good file just written as unread and move it away too.
  EXPECT_FALSE(s.unread_file_in_place);
  EXPECT_EQ(bytes_of(bad), content);
  EXPECT_EQ(bytes_of(path), settings_to_text(s));
  EXPECT_TRUE(log_contains("talvex: settings: settings.json could not be read; set aside as settings.json.bad"));
  s.sound_set = SoundSet::Bell;
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(bytes_of(bad), content) << "only the unread file is ever set aside";
  for (const auto& name : test::set_aside_names(path)) {
    // This name held a folder until the test removed it and now holds the unread file; the other
    // four folders must be untouched.
    if (name == bad) continue;
    EXPECT_EQ(bytes_of(name / "older"), "an older unreadable file's folder");
  }
  EXPECT_EQ(load_settings_from(path), s);
  EXPECT_FALSE(log_contains("XYZZY"));
}

// The unread file went away meanwhile (removed by hand): nothing is in the way of the save.
TEST_F(SettingsFile, UnreadFileRemovedMeanwhileLetsTheSaveWrite) {
  write_bytes(path, "{\"engine\": \"Local\"}");
  test::block_setting_aside(path);
  Settings s = load_settings_from(path);
  ASSERT_TRUE(s.unread_file_in_place);
  fs::remove(path);
  s.ui_lang = UiLang::Ru;
  ASSERT_TRUE(save_settings_to(path, s));
  // The flag is cleared although nothing was set aside: all the names are still blocked, but with
  // the file gone there is nothing left to protect.
  EXPECT_FALSE(s.unread_file_in_place);
  EXPECT_EQ(load_settings_from(path), s);
  for (const auto& name : test::set_aside_names(path))
    EXPECT_EQ(bytes_of(name / "older"), "an older unreadable file's folder");
}

TEST_F(SettingsFile, MembersAndTheirRules) {
  // Unknown members at the top level, in a device, in me and in account are skipped and are not
  // faults. Null for history_days is a value of its own, and me_checked is the smallest 64-bit
  // integer, which must be read without overflow.
  write_bytes(path, R"({
    "future_member": {"nested": [1, {"deep": null}]},
    "history_days": null,
    "install_id": "",
    "diag_auto": true,
    "threads": 0,
    "me_checked": -9223372036854775808,
    "me": {"devices": [{"id": "d", "zzz": {"x": 1}}], "extra": 1},
    "account": {"email": "a@b.c", "refresh_token": "t", "other": [1]}
  })");
  Settings s = load_settings_from(path);
  EXPECT_EQ(s.history_days, std::nullopt);
  EXPECT_EQ(s.install_id, "");  // an empty text is a value and is kept
  EXPECT_FALSE(s.diag_auto);    // the user was never asked
  EXPECT_EQ(s.threads, 0u);
  EXPECT_EQ(s.me_checked, std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(s.me);
  ASSERT_EQ(s.me->devices.size(), 1u);
  EXPECT_EQ(s.me->devices[0].id, "d");
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->device_id, std::nullopt);
  // install_id was present, so loading did not save; the next save drops the unknown member.
  EXPECT_NE(bytes_of(path).find("future_member"), std::string::npos);
  // The correction of diag_auto existed only in memory until now; this save is what brings it to
  // the file.
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(bytes_of(path).find("future_member"), std::string::npos);
  EXPECT_NE(bytes_of(path).find("\"diag_auto\": false"), std::string::npos);

  // A null install_id counts as missing, unlike the empty text above, so a new one is made.
  // Leaving history_days out gives the default of 30, while null gave no value.
  write_bytes(path, R"({"install_id": null, "hotkey": "Ctrl+KeyA"})");
  Settings t = load_settings_from(path);
  EXPECT_TRUE(t.install_id && !t.install_id->empty());
  EXPECT_EQ(t.history_days, 30u);
  EXPECT_EQ(t.hotkey, "Ctrl+KeyA");
  EXPECT_EQ(load_settings_from(path), t);  // saved at once
}

TEST_F(SettingsFile, FullRecordMatchesFixtureBytes) {
  const fs::path fixture = test::source_dir() / "tests/fixtures/settings/full.json";
  const std::string expected = bytes_of(fixture);
  Settings s = full_record();
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(bytes_of(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // The fixture proves only what is written; loading it back proves that the escapes, the largest
  // number and the empty optionals are also read correctly.
  EXPECT_EQ(load_settings_from(path), s);
}

TEST_F(SettingsFile, LeftoverTemporaryFileIsReplaced) {
  // Far longer than the record, so if the old file were written over without being emptied, the
  // rest of the x characters would follow the JSON and the load would refuse it.
  write_bytes(path.string() + ".tmp", std::string(10000, 'x'));
  fs::permissions(path.string() + ".tmp", fs::perms(0644));
  Settings s = full_record();
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(load_settings_from(path), s);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// Dotfile managers keep settings.json as a link into their own folder: a save replaces the linked
// file (atomically, through a temporary file beside it) and keeps the link, also through a chain of
// relative links. A link to nothing yet gets its file.
TEST_F(SettingsFile, LinkedFileIsReplacedAndTheLinkKept) {
  const fs::path dotfiles = dir / "dotfiles";
  fs::create_directories(dotfiles / "talvex");
  fs::create_directories(path.parent_path());
  Settings s = full_record();
  ASSERT_TRUE(save_settings_to(dotfiles / "talvex" / "settings.json", s));
  fs::create_symlink(dotfiles / "talvex" / "settings.json", dotfiles / "current.json");
  // A relative link is resolved from the folder it lies in, not from the working directory: from
  // "Lumen Quokkas" this leads to dotfiles/current.json, which links on to talvex/settings.json.
  fs::create_symlink("../dotfiles/current.json", path);

  Settings loaded = load_settings_from(path);
  ASSERT_EQ(loaded, s);
  loaded.history_days = 7;
  ASSERT_TRUE(save_settings_to(path, loaded));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "current.json"));
  // The text of the link must stay relative, not be replaced by the resolved path.
  EXPECT_EQ(fs::read_symlink(path), "../dotfiles/current.json");
  EXPECT_EQ(load_settings_from(dotfiles / "talvex" / "settings.json").history_days, 7u);
  EXPECT_EQ(mode_of(dotfiles / "talvex" / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(dotfiles / "talvex" / "settings.json.tmp"));
  EXPECT_FALSE(fs::exists(path.parent_path() / "settings.json.tmp"));

  // The linked file is not there yet: the first start writes it.
  fs::remove(path);
  fs::create_symlink(dotfiles / "new.json", path);
  Settings first = load_settings_from(path);
  EXPECT_TRUE(fs::is_symlink(path));
  // Equal identifiers prove that the record went through the link: had new.json not been written,
  // this load would have made an identifier of its own.
  EXPECT_EQ(load_settings_from(dotfiles / "new.json").install_id, first.install_id);
}

TEST_F(SettingsFile, UnwritableFolderKeepsTheRecordInMemory) {
  // A plain file where the folder should be: nothing can be created below it.
  write_bytes(dir / "Lumen Quokkas", "not a folder");
  // A failed save does not fail the load; the application still gets a usable record with an
  // identifier.
  Settings s = load_settings();
  ASSERT_TRUE(s.install_id);
  EXPECT_EQ(s, defaults_with_id(s));
  EXPECT_FALSE(save_settings_to(path, s));
  save_settings(s);  // silent
  EXPECT_EQ(bytes_of(dir / "Lumen Quokkas"), "not a folder");
  // Nothing could be stored, so each load makes a new identifier. Equal ones would mean that the
  // record had been kept somewhere.
  EXPECT_NE(load_settings().install_id, s.install_id);
}

TEST(PrettyJson, FloatsInShortestForm) {
  // Plain digits are used for 1e15 and 0.00001, an exponent for 1e16 and 1e-6. Whole numbers keep
  // ".0" so that they are read back as floats. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so the literal is already rounded to the even neighbour ending in 992.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},       {1.0, "1.0"},
      {12.5, "12.5"},        {-2.0, "-2.0"},       {0.1, "0.1"},
      {36000, "36000.0"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1.5e300, "1.5e300"}, {123456.789, "123456.789"},
      {0.0001, "0.0001"},    {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},  {5e-324, "5e-324"},   {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_json_float(x), text) << x;
}

TEST(PrettyJson, Layout) {
  Json j = Json::object();
  j["a"] = Json::object();
  j["b"] = Json::array();
  // The integer 1 and the float 2.0 must stay distinct in the text. Nested values move in by two
  // spaces a level, empty containers stay on one line, and no line feed follows the last brace.
  j["c"] = Json::array({1, Json::object({{"d", 2.0}})});
  EXPECT_EQ(write_pretty_json(j),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": 2.0\n    }\n  ]\n}");
}

}  // namespace
}  // namespace talvex
