#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "core/settings/pretty_json.h"
#include "core/settings/settings.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

using test::ScopedEnv;
using test::TempDir;

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string bytes_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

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

bool log_contains(std::string_view needle) {
  auto lines = applog_snapshot();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
}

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
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
  fs::path path = dir / "Lumen Quokkas" / "settings.json";
};

TEST_F(SettingsFile, PathFollowsXdgRules) {
  EXPECT_EQ(settings_path(), path);
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  for (const char* ignored : {"relative/config", ""}) {
    ScopedEnv x("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(settings_path(), home.path() / ".config" / "Lumen Quokkas" / "settings.json");
  }
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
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
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(path.string() + ".bad"));
  // The next start reads the same identifier back and writes nothing new.
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFile, EmptyObjectGivesDefaultsAndIsRewritten) {
  write_bytes(path, "{}");
  Settings s = load_settings_from(path);
  EXPECT_EQ(s, defaults_with_id(s));
  EXPECT_EQ(bytes_of(path), settings_to_text(s));
  EXPECT_FALSE(fs::exists(path.string() + ".bad"));
}

TEST_F(SettingsFile, UnreadableFilesGiveDefaultsAndAreSetAside) {
  const std::string valid_prefix = R"({"engine": "local", "account": {"email": "a@b.c", "refresh_token": "tok-XYZZY"},)";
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
    fs::remove(path.string() + ".bad");
    write_bytes(path, content);
    Settings s = load_settings_from(path);
    EXPECT_EQ(s, defaults_with_id(s));
    EXPECT_EQ(bytes_of(path.string() + ".bad"), content);
    EXPECT_EQ(bytes_of(path), settings_to_text(s));
    EXPECT_TRUE(log_contains("talvex: settings: settings.json could not be read; set aside as settings.json.bad"));
    EXPECT_FALSE(log_contains("XYZZY"));
  }
}

TEST_F(SettingsFile, NewestUnreadableFileIsKept) {
  write_bytes(path.string() + ".bad", "older");
  write_bytes(path, "newer");
  load_settings_from(path);
  EXPECT_EQ(bytes_of(path.string() + ".bad"), "newer");
}

// A sign-in followed by one bad member, and an older settings.json.bad that is a folder with
// something in it: the file can be neither read nor renamed. No save writes over it until one
// manages to set it aside; that one writes the record, and later saves leave the .bad file alone.
TEST_F(SettingsFile, UnreadFileThatCannotBeSetAsideIsNotWrittenOver) {
  const std::string content =
      "{\n  \"account\": {\"email\": \"a@b.c\", \"refresh_token\": \"tok-XYZZY\", \"device_id\": \"d1\"},\n"
      "  \"install_id\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n  \"history_days\": -1\n}";
  const fs::path bad = path.string() + ".bad";
  write_bytes(path, content);
  write_bytes(bad / "older", "an older unreadable file's folder");

  Settings s = load_settings_from(path);
  EXPECT_TRUE(s.unread_file_in_place);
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
  EXPECT_TRUE(s.unread_file_in_place);
  EXPECT_EQ(bytes_of(path), content);
  EXPECT_EQ(bytes_of(bad / "older"), "an older unreadable file's folder");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // The folder is gone: the next save sets the file aside, then writes the record with its changes.
  fs::remove_all(bad);
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_FALSE(s.unread_file_in_place);
  EXPECT_EQ(bytes_of(bad), content);
  EXPECT_EQ(bytes_of(path), settings_to_text(s));
  EXPECT_TRUE(log_contains("talvex: settings: settings.json could not be read; set aside as settings.json.bad"));
  s.sound_set = SoundSet::Bell;
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(bytes_of(bad), content) << "only the unread file is ever set aside";
  EXPECT_EQ(load_settings_from(path), s);
  EXPECT_FALSE(log_contains("XYZZY"));
}

// The unread file went away meanwhile (removed by hand): nothing is in the way of the save.
TEST_F(SettingsFile, UnreadFileRemovedMeanwhileLetsTheSaveWrite) {
  write_bytes(path, "{\"engine\": \"Local\"}");
  write_bytes(path.string() + ".bad/older", "x");
  Settings s = load_settings_from(path);
  ASSERT_TRUE(s.unread_file_in_place);
  fs::remove(path);
  s.ui_lang = UiLang::Ru;
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_FALSE(s.unread_file_in_place);
  EXPECT_EQ(load_settings_from(path), s);
  EXPECT_EQ(bytes_of(path.string() + ".bad/older"), "x");
}

TEST_F(SettingsFile, MembersAndTheirRules) {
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
  ASSERT_TRUE(save_settings_to(path, s));
  EXPECT_EQ(bytes_of(path).find("future_member"), std::string::npos);
  EXPECT_NE(bytes_of(path).find("\"diag_auto\": false"), std::string::npos);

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
  EXPECT_EQ(load_settings_from(path), s);
}

TEST_F(SettingsFile, LeftoverTemporaryFileIsReplaced) {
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
  fs::create_symlink("../dotfiles/current.json", path);

  Settings loaded = load_settings_from(path);
  ASSERT_EQ(loaded, s);
  loaded.history_days = 7;
  ASSERT_TRUE(save_settings_to(path, loaded));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "current.json"));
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
  EXPECT_EQ(load_settings_from(dotfiles / "new.json").install_id, first.install_id);
}

TEST_F(SettingsFile, UnwritableFolderKeepsTheRecordInMemory) {
  // A plain file where the folder should be: nothing can be created below it.
  write_bytes(dir / "Lumen Quokkas", "not a folder");
  Settings s = load_settings();
  ASSERT_TRUE(s.install_id);
  EXPECT_EQ(s, defaults_with_id(s));
  EXPECT_FALSE(save_settings_to(path, s));
  save_settings(s);  // silent
  EXPECT_EQ(bytes_of(dir / "Lumen Quokkas"), "not a folder");
  EXPECT_NE(load_settings().install_id, s.install_id);
}

TEST(PrettyJson, FloatsInShortestForm) {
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
  j["c"] = Json::array({1, Json::object({{"d", 2.0}})});
  EXPECT_EQ(write_pretty_json(j),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": 2.0\n    }\n  ]\n}");
}

}  // namespace
}  // namespace talvex
