/*
 * Checks the path from shared state to what the user sees, as a JSON status record and as a tray
 * view. Records are filled by hand and compared with fixture bytes, or built from shared state and
 * inspected. Tray views are computed from plain inputs, then applied to a fake tray that notes the
 * calls. The last test builds records while other threads change the state they are read from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/runtime/fs.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {

// Trailing newlines are dropped, so a fixture may end with one although the serialised record does
// not. An unreadable file is reported by name and yields an empty string, letting the test go on
// to its comparison.
std::string fixture(const std::string& name) {
  auto text = read_file(test::source_dir() / "tests/fixtures/status" / name);
  EXPECT_TRUE(text) << name;
  std::string s = text.value_or("");
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
}

std::shared_ptr<Shared> fresh(Settings settings = {}) {
  SharedInit init;
  init.reports_dir = "/tmp/r";
  init.recordings_dir = "/tmp/h";
  init.settings = std::move(settings);
  return std::make_shared<Shared>(std::move(init));
}

}  // namespace

// The record's bytes for a few states, nested records included; the string table is left out so the
// fixtures stay readable (it is checked on its own below).
TEST(StatusRecord, SerialisedBytesMatchFixtures) {
  StatusView v;
  v.phase = Phase::NoModel;
  v.hotkey_label = "AltGr";
  v.hotkey_text = "AltGr";
  EXPECT_EQ(serialize_status(v), fixture("no_model.json"));

  // The same view is reused, so the hotkey texts set above are part of this fixture as well.
  v.phase = Phase::Downloading;
  // The values are positional and the last two are both bools, so swapping those members in the
  // struct would still compile but change what is tested.
  v.model = ModelStatus{std::nullopt, 1234, 670'576'831, false, true};
  EXPECT_EQ(serialize_status(v), fixture("downloading.json"));

  StatusView r;
  r.phase = Phase::Recording;
  r.lang = UiLang::Ru;
  r.lang_choice = UiLang::Ru;
  r.model = ModelStatus{std::nullopt, 670'576'831, 670'576'831, true, false};
  r.backend = "parakeet-local";
  // Quotes and Cyrillic letters in one value pin both the escaping and the encoding of non-ASCII
  // text.
  r.last_text = "привет \"мир\"";
  r.last_error = "The microphone gives no sound";
  r.esc_hint = true;
  r.limit_warn = true;
  r.history_days = std::nullopt;
  r.hotkey_label = "Ctrl + Shift + D";
  r.hotkey_text = "Ctrl+Shift+D";
  r.hotkey_default = false;
  r.hotkey_problem = "The dictation key does not work: no X display (a Wayland session?).";
  r.hotkey_broken = true;
  Entry e;
  e.id = "1700000000000";
  e.started_at = 1'700'000'000;
  e.duration_s = 3.0;
  e.status = EntryStatus::Interrupted;
  r.recovered = e;
  r.account = AccountView{"ann@example.com", std::nullopt};
  r.diag_note = DiagNote{NoteState::Sent, "rep-1"};
  r.problem_note = ProblemNote{NoteState::Failed, "", "ann@example.com"};
  r.update = UpdateProgress{"0.2.0", std::nullopt, 10, 100, true, false};
  r.autostart = false;
  EXPECT_EQ(serialize_status(r), fixture("recording_ru.json"));
}

TEST(StatusRecord, BuiltFromSharedState) {
  Settings s;
  // Cloud is chosen and an account exists, but without a profile the view falls back to the local
  // engine and names no backend.
  s.engine = Engine::Cloud;
  s.account = AccountSettings{"ann@example.com", "secret-refresh", std::nullopt};
  auto shared = fresh(s);
  auto v = build_status(*shared);
  EXPECT_TRUE(v.account);
  EXPECT_FALSE(v.cloud_offered) << "a sign-in whose profile was never fetched";
  EXPECT_EQ(v.engine, Engine::Local);
  EXPECT_FALSE(v.backend);
  EXPECT_TRUE(v.autostart) << "never set counts as on";
  EXPECT_EQ(v.history_days, 30u);
  EXPECT_TRUE(v.hotkey_default);
  EXPECT_EQ(serialize_status(v).find("secret-refresh"), std::string::npos) << "the refresh token never reaches the page";

  // An empty profile is enough: its presence, not its content, makes the cloud offered and ready.
  shared->settings.with([](Settings& st) { st.me = Me{}; });
  v = build_status(*shared);
  EXPECT_TRUE(v.cloud_offered);
  EXPECT_TRUE(v.cloud_ready);
  EXPECT_EQ(v.backend, "cloud");

  test::RecordingAppHandle app;
  // The returned number identifies the current dictation, and a partial text is taken only with
  // the current number. The second clear below moves on to another one, so the late words are
  // dropped and send no status event, leaving the count at 1.
  const std::uint64_t dictation = clear_partial_text(*shared);
  set_partial_text(app, *shared, dictation, "");
  EXPECT_EQ(build_status(*shared).partial, "") << "an empty partial text is not null";
  ASSERT_EQ(app.events_named("status").size(), 1u);
  clear_partial_text(*shared);  // that dictation ended
  set_partial_text(app, *shared, dictation, "late words");
  EXPECT_EQ(build_status(*shared).partial, std::nullopt) << "a late partial text of an ended dictation";
  EXPECT_EQ(app.events_named("status").size(), 1u);

  // Several recovered entries may wait, but the record carries one, here the first of the list.
  shared->recovered.set({Entry{"b", 2, 1.0, EntryStatus::Interrupted, {}, {}}, Entry{"a", 1, 1.0, EntryStatus::Interrupted, {}, {}}});
  EXPECT_EQ(build_status(*shared).recovered->id, "b");
  // A stored hotkey that cannot be parsed is shown as the default key.
  shared->settings.with([](Settings& st) { st.hotkey = "not a key"; });
  EXPECT_EQ(build_status(*shared).hotkey_text, hotkey_to_string(Hotkey::default_key()));
}

TEST(StatusRecord, WaylandValueTable) {
  struct Case {
    std::optional<std::string> v;
    bool want;
  };
  // The whole value must match, in either case: `waylandx` is refused although it begins with the
  // right word, and an unset variable counts as no.
  const Case cases[] = {{"wayland", true}, {"WAYLAND", true}, {"x11", false}, {std::nullopt, false}, {"waylandx", false}};
  for (const auto& c : cases) EXPECT_EQ(wayland_session_value(c.v), c.want) << c.v.value_or("<unset>");
}

TEST(StatusRecord, StringTableOfTheResolvedLanguage) {
  auto shared = fresh();
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  std::string json = serialize_status(build_status(*shared));
  auto parsed = parse_json_strict(json).value();
  EXPECT_EQ(parsed["lang"], "ru");
  EXPECT_EQ(parsed["strings"]["tray_quit"], "Выйти из Lumen Quokkas");
  // Counts the top-level keys, the string table being one of them. A field added to the record
  // changes this number and the one in the threaded test below.
  EXPECT_EQ(parsed.size(), 42u);
}

TEST(TrayView, PhaseTable) {
  struct Case {
    Phase phase;
    bool cloud, failed, esc, limit;
    const char* key;
    TrayIcon icon;
  };
  // A usable cloud makes NoModel and Loading count as ready, and only then does a failed key show:
  // Loading with a failed key gives `model_loading` without the cloud and `tray_hotkey_failed`
  // with it. While recording, the escape hint outranks the limit warning. Transcribing keeps its
  // own text even with all four flags set.
  const Case cases[] = {
      {Phase::Ready, false, false, false, false, "tray_ready", TrayIcon::Idle},
      {Phase::Ready, false, true, false, false, "tray_hotkey_failed", TrayIcon::Idle},
      {Phase::NoModel, true, false, false, false, "tray_ready", TrayIcon::Idle},
      {Phase::NoModel, false, false, false, false, "tray_no_model", TrayIcon::Working},
      {Phase::Downloading, false, false, false, false, "tray_no_model", TrayIcon::Working},
      {Phase::Loading, false, true, false, false, "model_loading", TrayIcon::Working},
      {Phase::Loading, true, true, false, false, "tray_hotkey_failed", TrayIcon::Idle},
      {Phase::Recording, false, false, true, true, "esc_again", TrayIcon::Recording},
      {Phase::Recording, false, false, false, true, "limit_soon", TrayIcon::Recording},
      {Phase::Recording, false, false, false, false, "tray_recording", TrayIcon::Recording},
      {Phase::HandsFree, false, false, false, false, "tray_handsfree", TrayIcon::Recording},
      {Phase::Transcribing, true, true, true, true, "tray_transcribing", TrayIcon::Working},
  };
  for (const auto& c : cases) {
    TrayInputs in;
    in.phase = c.phase;
    in.cloud_usable = c.cloud;
    in.key_failed = c.failed;
    in.esc_hint = c.esc;
    in.limit_warn = c.limit;
    in.key_label = "AltGr";
    TrayView v = compute_tray_view(in);
    EXPECT_EQ(v.status_key, c.key) << phase_name(c.phase);
    EXPECT_EQ(v.icon, c.icon) << phase_name(c.phase);
  }
  // Checks the finished texts, where the key label and the update version are put into the
  // translated strings.
  TrayInputs in;
  in.phase = Phase::HandsFree;
  in.key_label = "AltGr";
  in.update_version = "0.2.0";
  for (UiLang lang : {UiLang::En, UiLang::Ru}) {
    in.lang = lang;
    TrayView v = compute_tray_view(in);
    if (lang == UiLang::En) {
      EXPECT_EQ(v.status, "Listening… tap AltGr to finish");
      EXPECT_EQ(v.quit, "Quit Lumen Quokkas");
      EXPECT_EQ(v.update, "Update to version 0.2.0");
    } else {
      EXPECT_EQ(v.status, "Слушаю… нажмите AltGr, чтобы закончить");
      EXPECT_EQ(v.open, "Открыть Lumen Quokkas");
      EXPECT_EQ(v.update, "Обновить до версии 0.2.0");
    }
  }
}

namespace {
// Stands in for the real tray by noting what it is told. Its methods report success, so handling
// of a refused call is not exercised here.
class FakeTray : public TrayHandles {
 public:
  std::map<std::string, std::string> texts;
  // One element for each call, in order, so a needless repeat shows as an extra entry.
  std::vector<bool> update_moves;
  std::string tooltip;
  int icons = 0;
  bool set_item_text(const std::string& id, const std::string& t) override {
    texts[id] = t;
    return true;
  }
  bool show_update_item(bool shown) override {
    update_moves.push_back(shown);
    return true;
  }
  void set_tooltip(const std::string& t) override { tooltip = t; }
  bool set_icon_png(std::span<const unsigned char> png) override {
    // The comparison adds 1 or 0, so an empty or tiny image is not counted as an icon.
    icons += png.size() > 8;
    return true;
  }
};
}  // namespace

TEST(TrayView, UpdateItemInsertedOnceAndRemoved) {
  FakeTray tray;
  TrayView v;
  v.status = "s";
  v.update = "Update to version 1";
  // The first call inserts the update item, the second must leave it alone, and the third removes
  // it once the text is gone: true, then false. The icon is set on all three calls, hence 3.
  apply_tray_view(tray, v);
  apply_tray_view(tray, v);
  v.update.reset();
  apply_tray_view(tray, v);
  EXPECT_EQ(tray.update_moves, (std::vector<bool>{true, false}));
  EXPECT_EQ(tray.tooltip, "s");
  EXPECT_EQ(tray.icons, 3);
}

TEST(TrayView, IconsAreValidPng) {
  test::TempDir dir;
  for (TrayIcon icon : {TrayIcon::Idle, TrayIcon::Recording, TrayIcon::Working}) {
    auto png = tray_icon_png(icon);
    auto path = dir / "icon.png";
    ASSERT_TRUE(atomic_replace(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
    // The external `identify` program from ImageMagick decodes the file and prints its size, so it
    // must be installed where the tests run.
    auto r = test::run_process({"identify", "-format", "%w %h", path.string()});
    EXPECT_EQ(r.out, "64 64") << r.err;
  }
}

TEST(StatusRecord, BuildWhileOthersChangeTheState) {
  auto shared = fresh();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    // Both writers run until told to stop, so changes go on however long the readers take.
    for (int i = 0; !stop; ++i) {
      // Phase and text are set in two steps, so a reader may see a new phase with an old text. The
      // readers therefore check only that the record parses and has all its keys.
      shared->phase.set(i % 2 ? Phase::Recording : Phase::Ready);
      shared->last_text.set("text " + std::to_string(i));
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) shared->settings.with([&](Settings& s) { s.ui_lang = i % 2 ? UiLang::Ru : UiLang::En; });
  });
  std::vector<std::thread> readers;
  // Atomic because four readers add to it. Each makes 300 passes, so 4 × 300 = 1200 good records
  // are expected and a single bad one fails the test.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto j = parse_json_strict(serialize_status(build_status(*shared)));
        if (j && j->size() == 42) ++ok;
      }
    });
  // Readers are joined first so that the writers stay active during every read. The flag must be
  // set before the writers are joined, or their loops would not end and the join would hang.
  for (auto& r : readers) r.join();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(ok.load(), 1200);
}
