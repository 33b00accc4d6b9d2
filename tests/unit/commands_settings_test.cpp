/*
 * Runs settings commands by name with JSON arguments and checks what each one leaves behind: the
 * value read back through stored_settings, the events sent to the page, and effects on the window
 * title, tray, sound channel, history folder and autostart entry. A test prepares the shared state
 * first, sends the command through ok, then looks at the results. Events pile up within a test, so
 * the newest "status" is taken with back(). The last tests make saving fail, so that the settings
 * in memory and the file on disk differ for a while.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/app_commands.h"
#include "core/audio/cue.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/strings/ui_strings.h"
#include "tests/support/command_fixture.h"
#include "tests/support/settings_aside.h"

namespace talvex::test {
namespace {

using SettingsCommands = CommandFixture;

// Matches a substring anywhere in a logged line, so "pruned 2" would also be found in a line
// saying "pruned 20".
bool log_has(std::string_view needle) {
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// The tray's items as the application last set them.
class RecordingTray final : public TrayHandles {
 public:
  // Overwrites the earlier title of the same id, so only the latest one can be checked.
  bool set_item_text(const std::string& id, const std::string& text) override {
    items[id] = text;
    return true;
  }
  bool show_update_item(bool) override { return true; }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  bool set_icon_png(std::span<const unsigned char>) override { return true; }
  // Tests read this with operator[], which inserts an empty string for an id that was never set; a
  // missing title then shows up as a failed comparison.
  std::map<std::string, std::string> items;
  std::string tooltip;
};

// The four "cloud" rows run through the combinations of account and profile, and only the one with
// both stores Cloud. "local" is accepted with both present and with neither.
TEST_F(SettingsCommands, CloudIsStoredOnlyWhenASignInAndItsProfileOfferIt) {
  struct Case {
    bool account, me;
    const char* requested;
    Engine stored;
  } cases[] = {
      {false, false, "cloud", Engine::Local}, {true, false, "cloud", Engine::Local},
      {false, true, "cloud", Engine::Local},  {true, true, "cloud", Engine::Cloud},
      {true, true, "local", Engine::Local},   {false, false, "local", Engine::Local},
  };
  for (const auto& c : cases) {
    shared->settings.with([&](Settings& s) {
      // Because of this, a command that changed nothing would fail. In the row with an account but
      // no profile the engine starts as Cloud, so asking for "cloud" has to write Local, not
      // merely refuse.
      s.engine = c.stored == Engine::Cloud ? Engine::Local : Engine::Cloud;  // start from the other value
      s.account = c.account ? std::optional(AccountSettings{"ann@example.com", "rt", std::nullopt}) : std::nullopt;
      s.me = c.me ? std::optional(Me{}) : std::nullopt;
    });
    // The same app serves all the rows, so the refresh count is compared with its value just
    // before the command.
    const int refreshes = app.tray_refreshes();
    ok("set_engine", std::string(R"({"engine":")") + c.requested + "\"}");
    EXPECT_EQ(stored_settings().engine, c.stored) << c.account << c.me << c.requested;
    EXPECT_EQ(app.tray_refreshes(), refreshes + 1);
    auto status = parse_json_strict(app.events_named("status").back().payload);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["engine"], value_name(c.stored));
    // Readiness follows the stored engine as well as the sign-in: in the fifth row account and
    // profile are both there, yet "local" gives false.
    EXPECT_EQ((*status)["cloud_ready"], c.stored == Engine::Cloud);
  }
}

TEST_F(SettingsCommands, HistoryLimitPrunesAtOnceOnTheBoundary) {
  // A fixed clock keeps the ages exact. If time moved on by one second, entry 2 would be 86'401
  // seconds old and go too.
  const std::int64_t now = 1'800'000'000;
  clock.set_wall(WallTime(std::chrono::seconds(now)));
  struct Stored {
    const char* id;
    std::int64_t age_s;
    EntryStatus status;
  } entries[] = {
      {"1", 86'401, EntryStatus::Ok},               // just over a day: goes
      {"2", 86'400, EntryStatus::Ok},               // exactly a day: stays
      {"3", 40 * 86'400, EntryStatus::Recording},   // a dictation under way: never
      {"4", 8 * 86'400, EntryStatus::Failed},       // goes
  };
  for (const auto& e : entries) {
    // The entry's time is now minus its age: entry 2 gets 1'800'000'000 - 86'400 = 1'799'913'600,
    // exactly on the one-day limit.
    save_history_entry(history(), Entry{e.id, now - e.age_s, 1.0, e.status, "t", std::nullopt});
    // The unnamed stream closes at the end of the statement, so the audio file is on disk before
    // the command runs.
    std::ofstream(history() / (std::string(e.id) + ".wav")) << "w";
  }
  std::ofstream(history() / "1.wav.del") << "w";  // a soft-deleted copy goes with its entry

  ok("set_history_days", R"({"days":1})");
  EXPECT_EQ(stored_settings().history_days, 1u);
  for (const char* gone : {"1.json", "1.wav", "1.wav.del", "4.json", "4.wav"})
    EXPECT_FALSE(fs::exists(history() / gone)) << gone;
  for (const char* kept : {"2.json", "2.wav", "3.json", "3.wav"}) EXPECT_TRUE(fs::exists(history() / kept)) << kept;
  // The log counts entries, not files: five files go here, but they belong to the two entries 1
  // and 4.
  EXPECT_TRUE(log_has("talvex: history: pruned 2"));
  ASSERT_EQ(app.events_named("history").size(), 1u);
  EXPECT_EQ(app.events_named("history")[0].payload, "null");

  // 0 and no value store no limit, remove nothing and still tell the page.
  for (const char* args : {R"({"days":0})", "{}"}) {
    ok("set_history_days", args);
    EXPECT_EQ(stored_settings().history_days, std::nullopt) << args;
    EXPECT_TRUE(fs::exists(history() / "2.json"));
  }
  // One event came from the pruning command and one from each of the two calls in the loop, even
  // though those removed nothing.
  EXPECT_EQ(app.events_named("history").size(), 3u);
  auto status = parse_json_strict(app.events_named("status").back().payload);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["history_days"].is_null());
}

TEST_F(SettingsCommands, LanguageRetitlesTheWindowAndTheTray) {
  auto tray = std::make_shared<RecordingTray>();
  // The tray has to be in place before the command, which retitles whatever tray the shared state
  // holds. The test keeps its own pointer to read the titles afterwards.
  shared->tray.set(tray);
  ScopedEnv language("LANGUAGE", "uk_UA");  // Ukrainian speakers get the Russian interface
  ScopedEnv lc_all("LC_ALL", nullptr);
  ok("set_language", R"({"lang":"system"})");
  EXPECT_EQ(stored_settings().ui_lang, UiLang::System);
  EXPECT_EQ(desktop->calls(), std::vector<std::string>{"title main " + ui_text(UiLang::Ru, "title_main")});
  EXPECT_EQ(tray->items["open"], ui_text(UiLang::Ru, "tray_open"));
  EXPECT_EQ(tray->items["quit"], ui_text(UiLang::Ru, "tray_quit"));
  auto status = parse_json_strict(app.events_named("status").back().payload);
  ASSERT_TRUE(status);
  // "lang" is the language in use after resolving the system choice, while "lang_choice" is what
  // the user picked and what is stored.
  EXPECT_EQ((*status)["lang"], "ru");
  EXPECT_EQ((*status)["lang_choice"], "system");

  // The comparison below is with the whole call list, so the title call from the first command has
  // to go.
  desktop->clear();
  ok("set_language", R"({"lang":"en"})");
  EXPECT_EQ(desktop->calls(), std::vector<std::string>{"title main " + ui_text(UiLang::En, "title_main")});
  EXPECT_EQ(tray->items["open"], ui_text(UiLang::En, "tray_open"));
}

TEST_F(SettingsCommands, SoundSetPlaysItsStartCueOnceAndOffPlaysNothing) {
  ok("set_sound_set", R"({"set":"bell"})");
  EXPECT_EQ(stored_settings().sound_set, SoundSet::Bell);
  auto played = sound_rx->try_recv();
  ASSERT_TRUE(played);
  // The cue is recognised by its number of samples. The second try_recv then finds the channel
  // empty, which shows that the cue was queued only once.
  EXPECT_EQ(played->samples->size(), start_cue_samples(SoundSet::Bell));
  EXPECT_FALSE(sound_rx->try_recv());

  ok("set_sound_set", R"({"set":"off"})");
  EXPECT_EQ(stored_settings().sound_set, SoundSet::Off);
  // The first half drained the channel, so anything found here would have come from the "off"
  // command.
  EXPECT_FALSE(sound_rx->try_recv());
}

// Answering no turns the reports off but still marks the question as asked, so the status stops
// requesting it.
TEST_F(SettingsCommands, DiagnosticsAnswerEndsTheQuestionEitherWay) {
  ok("set_diag_auto", R"({"on":false})");
  EXPECT_FALSE(stored_settings().diag_auto);
  EXPECT_TRUE(stored_settings().diag_asked);
  auto status = parse_json_strict(app.events_named("status").back().payload);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["diag_ask"], false);
  ok("set_diag_auto", R"({"on":true})");
  EXPECT_TRUE(stored_settings().diag_auto);
}

TEST_F(SettingsCommands, AutostartIsStoredEvenWhenTheEntryCannotBeWritten) {
  // Sends the desktop's autostart call on to the real function, so an entry file appears and
  // disappears under the test's home.
  desktop->real_autostart = [](bool on) { apply_autostart(on); };
  const auto entry = home / "autostart" / "lumen-quokkas.desktop";

  ok("set_autostart", R"({"on":true})");
  EXPECT_EQ(stored_settings().autostart, true);
  EXPECT_TRUE(fs::is_regular_file(entry));
  ok("set_autostart", R"({"on":false})");
  EXPECT_EQ(stored_settings().autostart, false);
  EXPECT_FALSE(fs::exists(entry));

  // The autostart folder's place is taken by a file: the entry cannot be written.
  fs::remove_all(home / "autostart");
  std::ofstream(home / "autostart") << "not a folder";
  ok("set_autostart", R"({"on":true})");
  // The previous command stored false, so true here proves that the setting was saved although the
  // entry failed.
  EXPECT_EQ(stored_settings().autostart, true);
  EXPECT_TRUE(log_has("talvex: start at login could not be set: "));
}

// A settings file that cannot be written keeps the value in memory; the reply is still null.
TEST_F(SettingsCommands, AFailedSaveKeepsTheValueForTheNextSave) {
  // create_directory makes only the last folder of a path, so the parent has to exist first.
  fs::create_directories(settings_path().parent_path());
  fs::create_directory(settings_path().parent_path() / "settings.json.tmp");  // the temporary name is taken
  EXPECT_TRUE(ok("set_text_size", R"({"size":"xlarge"})").is_null());
  EXPECT_EQ(shared->settings.get().text_size, TextSize::XLarge);
  EXPECT_FALSE(fs::exists(settings_path()));
  fs::remove(settings_path().parent_path() / "settings.json.tmp");
  // This command changes a different setting, yet the text size reaches the file with it, because
  // a save writes the settings held in memory as a whole.
  ok("set_diag_auto", R"({"on":true})");
  EXPECT_EQ(stored_settings().text_size, TextSize::XLarge);
}

// The start found settings.json holding a sign-in and one bad member, and could not set it aside
// (every name it could go to is a folder with something in it). The user's changes take effect but no
// command writes over the file; once it can go aside, the next change sets it aside and saves them all.
class SettingsCommandsOverUnreadFile : public CommandFixture {
 protected:
  // The order matters: the names must be blocked and the file written before load_settings runs,
  // since loading is when the file would be moved aside.
  Settings initial_settings() override {
    block_setting_aside(settings_path());
    std::ofstream(settings_path(), std::ios::binary) << kContent;
    return load_settings();
  }
  fs::path bad() const { return settings_path().string() + ".bad"; }
  // A failed read gives a text that differs from kContent, so it shows up as a mismatch.
  std::string file_bytes() const { return read_file(settings_path()).value_or("<unreadable>"); }

  // The text is well-formed JSON, so it is a member's value and not the syntax that stops the
  // load.
  static constexpr std::string_view kContent =
      R"({"account": {"email": "a@b.c", "refresh_token": "tok", "device_id": null}, "engine": "Local"})";
};

TEST_F(SettingsCommandsOverUnreadFile, ChangesAreSavedOnlyOnceTheFileIsSetAside) {
  const std::pair<const char*, const char*> changes[] = {
      {"set_text_size", R"({"size":"xlarge"})"},
      {"set_language", R"({"lang":"ru"})"},
      {"set_diag_auto", R"({"on":true})"},
      {"set_autostart", R"({"on":false})"},
      {"hotkey_reset", "{}"},
  };
  for (const auto& [command, args] : changes) {
    EXPECT_TRUE(ok(command, args).is_null()) << command;
    // Checked after each command, so a failure names the first one that touched the file.
    EXPECT_EQ(file_bytes(), kContent) << command;
  }
  EXPECT_EQ(shared->settings.get().text_size, TextSize::XLarge);
  // The files inside the blocking folders are still there: no folder was emptied to make room.
  for (const auto& name : set_aside_names(settings_path())) EXPECT_TRUE(fs::is_regular_file(name / "older"));

  // Frees just one of the names, which is enough for the next change to move the old file there.
  fs::remove_all(bad());
  ok("set_sound_set", R"({"set":"bell"})");
  EXPECT_EQ(read_file(bad()).value_or("<unreadable>"), kContent);
  // Only the sound set was changed by the last command; the other four values waited in memory and
  // are written along with it.
  const Settings stored = stored_settings();
  EXPECT_EQ(stored.text_size, TextSize::XLarge);
  EXPECT_EQ(stored.ui_lang, UiLang::Ru);
  EXPECT_TRUE(stored.diag_auto);
  EXPECT_EQ(stored.autostart, false);
  EXPECT_EQ(stored.sound_set, SoundSet::Bell);
  EXPECT_TRUE(log_has("talvex: settings: settings.json could not be read; set aside as settings.json.bad"));

  ok("set_text_size", R"({"size":"small"})");
  EXPECT_EQ(stored_settings().text_size, TextSize::Small);
  // Later saves go to settings.json and leave the set-aside copy as it was.
  EXPECT_EQ(read_file(bad()).value_or("<unreadable>"), kContent);
}

}  // namespace
}  // namespace talvex::test
