// The real page driving the real commands in the WebKitGTK window: what the user does on the page
// reaches settings.json, the tray and the history folder, and comes back to the page.
#include "app/commands/app_commands.h"
#include "app/hotkey/hotkey_thread.h"
#include "app/hotkey/window_capture.h"
#include "app/status/shell_tray.h"
#include "app/status/status.h"
#include "app/x11/x11_keys.h"
#include "core/history/history_store.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/fs.h"
#include "core/settings/settings.h"
#include "core/strings/ui_strings.h"
#include "tests/support/test_util.h"
#include "tests/support/xvfb_server.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

namespace fs = std::filesystem;

// Reads no map, so the listener in these tests is built without asking an X server for one.
// PageWithFailedListener swaps in the real reader.
struct NoKeymap : KeymapReader {
  std::optional<KeyMap> read() override { return std::nullopt; }
};

// Joins the real page, the real AppCommands and the tray around one Shared, with the settings and
// recordings in a temporary folder. Tests add history entries first, then call open(), act through
// choose() or click(), and check page, files and tray. The listener is built but its thread is not
// started, so capturing() changes only through commands and window events.
class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check returns false where gtk_init would end the process, so a missing display
    // fails one test and not the whole run.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    SharedInit init;
    init.reports_dir = home / "reports";
    init.recordings_dir = home / "recordings";
    init.settings.ui_lang = UiLang::En;
    // add_entry writes here before the page is opened, so the folder has to exist from the start.
    fs::create_directories(init.recordings_dir);
    shared = std::make_shared<Shared>(std::move(init));
    shared->phase.set(Phase::Ready);
    auto [grab_tx, grab_rx] = make_channel<Hotkey>();
    // No test reads from this end. Keeping it in a member holds the receiver for as long as the
    // listener has the sender.
    grab = std::move(grab_rx);
    // make_keymap is virtual and called from SetUp, not from a constructor, so a derived fixture's
    // override is the one that runs.
    listener = std::make_shared<HotkeyListener>(std::move(grab_tx), std::make_shared<ProblemSlot>(),
                                                Hotkey::default_key(), make_keymap());
    shared->listener_slot.set(listener);

    // Wired as the application wires its shell.
    ShellSpec spec;
    spec.context = generated_context(embedded_page_assets());
    spec.dispatcher = std::make_shared<AppCommands>(shared, CommandServices{});
    spec.single_instance = false;
    // The callbacks hold their own reference to the state and so don't depend on the fixture's
    // member.
    auto s = shared;
    // The title is worked out at each call, so it follows a language chosen later.
    spec.window_title = [s] { return ui_text(current_ui_lang(*s), "title_main"); };
    spec.refresh_tray = [s](ShellApp& a) { refresh_tray(a, *s); };
    spec.on_window_destroyed = [s](ShellApp& a, const std::string& label) {
      if (label == "main") end_capture_with_window(a, *s);
    };
    // An exit request without a code is refused, so the shell outlives its window and a test can
    // open another. A request that carries a code goes through.
    spec.on_run_event = [](ShellApp&, RunEvent& ev) {
      if (ev.kind == RunEvent::Kind::ExitRequested && !ev.exit_code) ev.prevent_exit();
    };
    app = std::make_unique<ShellApp>(std::move(spec));
    auto handles = create_app_tray(*app, *shared);
    ASSERT_TRUE(handles) << handles.error().full();
    tray = *handles;
    // refresh_tray is handed only the shell and the shared state, so the tray handles are put into
    // that state once they exist.
    shared->tray.set(tray);
  }

  virtual std::unique_ptr<KeymapReader> make_keymap() { return std::make_unique<NoKeymap>(); }

  // Text in #state-text means that the page has loaded, asked for its status and drawn it, so the
  // tests can act on the page from here on.
  void open() {
    app->create_main_window("main");
    ASSERT_TRUE(pump_until([&] { return text("#state-text") != ""; }));
  }
  std::string js(const std::string& body) { return run_js(app->page("main")->widget(), body); }
  // Gives "" for no window, no such element or a reply that is not a string, so it can be polled
  // while the page is still loading. The selector is pasted between single quotes: use double
  // quotes inside it, as in li[data-id="4000"].
  std::string text(const std::string& selector) {
    if (!app->page("main")) return "";
    auto r = parse_json_strict(js("const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  // Picks an option the way a user's choice arrives: the value changes, then the change event.
  void choose(const std::string& id, const std::string& value) {
    // Setting value from a script fires no change event, so the event is sent by hand. Without it
    // the page would not learn of the choice.
    js("const s = document.getElementById('" + id + "'); s.focus(); s.value = '" + value +
       "'; s.dispatchEvent(new Event('change')); s.blur(); return 1;");
  }
  // A missing element returns false instead of throwing, and the failure then names the selector.
  void click(const std::string& selector) {
    EXPECT_EQ(js("const b = document.querySelector('" + selector + "'); if (!b) return false; b.click(); return true;"),
              "true")
        << selector;
  }
  // Joins the ids in document order, so one comparison such as "2000,1000" checks which rows there
  // are and how they are sorted.
  std::string row_ids() {
    auto r = parse_json_strict(js("return [...document.querySelectorAll('#hist li')].map(li => li.dataset.id).join();"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }
  // Reads the file again on each call, so it shows what was really saved and not what Shared
  // holds. A missing file and one that does not parse both give nullopt.
  std::optional<Settings> stored() {
    auto t = read_file(settings_path());
    if (!t) return std::nullopt;
    auto s = parse_settings(*t);
    return s ? std::optional<Settings>(*s) : std::nullopt;
  }
  void add_entry(const std::string& id, std::int64_t started_at, const std::string& words) {
    Entry e;
    e.id = id;
    e.started_at = started_at;
    e.duration_s = 1.5;
    e.status = EntryStatus::Ok;
    e.text = words;
    save_history_entry(shared->recordings_dir, e);
    // The sound file is only 44 zero bytes: the tests look at its name and presence and never play
    // it.
    ASSERT_TRUE(atomic_replace(shared->recordings_dir / (id + ".wav"), std::string(44, '\0')));
  }
  bool has(const std::string& name) { return fs::exists(shared->recordings_dir / name); }
  // The status is the text of the first tray item, so an item put before it would break the tests
  // that compare it.
  std::string tray_status() {
    return tray->tray().items().empty() ? "" : tray->tray().items().front().text;
  }

  // The order of the members matters. config reads home when it is built, and destruction runs
  // backwards: tray and shell go first, then the listener and the state, and the folder last,
  // after the environment variable has been restored.
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  std::shared_ptr<Shared> shared;
  Receiver<Hotkey> grab;
  std::shared_ptr<HotkeyListener> listener;
  std::unique_ptr<ShellApp> app;
  std::shared_ptr<ShellTrayHandles> tray;
};

TEST_F(PageCommands, LanguageAndRetentionChosenOnThePage) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // 3 * 86400 s is three days, so a limit of one day removes this entry and keeps the one from 60
  // s ago.
  add_entry("1000", now - 3 * 86400, "three days old");
  add_entry("2000", now - 60, "just now");
  open();
  ASSERT_TRUE(pump_until([&] { return row_ids() == "2000,1000"; })) << row_ids();

  choose("lang", "ru");
  ASSERT_TRUE(pump_until([&] { return text("#state-text") == "Готов: зажмите " + hotkey_label(Hotkey::default_key(), UiLang::Ru) + " и говорите"; }))
      << text("#state-text");
  // Read once, without waiting: when the page shows the Russian line, the file must already hold
  // the choice.
  auto s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ui_lang, UiLang::Ru);
  EXPECT_EQ(tray_status(), text("#state-text"));
  EXPECT_EQ(js("return document.documentElement.lang"), "\"ru\"");
  // The rows were drawn in English before the change, so this checks that they are drawn again in
  // the new language.
  EXPECT_EQ(text("#hist li .h-status"), "Распознано");

  choose("hist-days", "1");
  ASSERT_TRUE(pump_until([&] { return row_ids() == "2000"; })) << row_ids();
  s = stored();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->history_days, std::optional<std::uint32_t>(1));
  // The limit removes the file itself; the entry is not just hidden from the list.
  EXPECT_FALSE(has("1000.json"));
  EXPECT_TRUE(has("2000.json"));
  EXPECT_EQ(js("return document.getElementById('hist-days').value"), "\"1\"");

  // "0" stands for no limit and is stored as an empty history_days. The list stays the same, so
  // the wait is on the file, and a file that cannot be read does not count as no limit.
  choose("hist-days", "0");
  ASSERT_TRUE(pump_until([&] {
    auto t = stored();
    return t && !t->history_days;
  }));
  choose("lang", "en");
  ASSERT_TRUE(pump_until([&] { return tray_status().starts_with("Ready: hold "); })) << tray_status();
}

TEST_F(PageCommands, DeleteAndUndoFromTheList) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  add_entry("3000", now - 120, "keep me");
  add_entry("4000", now - 60, "delete me");
  open();
  ASSERT_TRUE(pump_until([&] { return row_ids() == "4000,3000"; })) << row_ids();

  click("#hist li[data-id=\"4000\"] .h-btns button:last-child");
  ASSERT_TRUE(pump_until([&] { return row_ids() == "3000"; })) << row_ids();
  // Deleting only renames: both files stay in the folder with .del added, which is what lets undo
  // bring them back.
  EXPECT_TRUE(has("4000.json.del"));
  EXPECT_TRUE(has("4000.wav.del"));
  EXPECT_EQ(js("return document.getElementById('hist-undo').hidden"), "false");

  click("#hist-undo-btn");
  // The entry comes back to its old place above 3000, not to the end of the list.
  ASSERT_TRUE(pump_until([&] { return row_ids() == "4000,3000"; })) << row_ids();
  EXPECT_TRUE(has("4000.json"));
  EXPECT_TRUE(has("4000.wav"));
  EXPECT_FALSE(has("4000.json.del"));
  EXPECT_EQ(text("#hist li[data-id=\"4000\"] .h-text"), "delete me");
}

TEST_F(PageCommands, DestroyingTheWindowDuringACaptureEndsIt) {
  open();
  click("#hk-change");
  // Waits for both sides, first the listener and then the page, so the window is destroyed in the
  // middle of a capture that has fully begun.
  ASSERT_TRUE(pump_until([&] { return listener->capturing(); }));
  ASSERT_TRUE(pump_until([&] { return js("return !document.getElementById('hk-capture').hidden") == "true"; }));
  // Destroys the widget directly, so the page gets no click or key by which it could cancel the
  // capture itself.
  gtk_widget_destroy(app->window("main"));
  ASSERT_TRUE(pump_until([&] { return !app->window("main"); }));
  ASSERT_TRUE(pump_until([&] { return !listener->capturing(); }));
  // A new window starts idle.
  open();
  EXPECT_EQ(js("return document.getElementById('hk-capture').hidden"), "true");
  EXPECT_EQ(js("return document.getElementById('hk-acts').hidden"), "false");
}

// An X server without the RECORD extension as the test's display. A base of its own, so that it is
// there before the window and goes only after it.
struct NoRecordDisplay {
  XvfbServer no_record{{"-extension", "RECORD"}};
  // Declared after the server because it needs its display name. It is also undone first, so
  // DISPLAY never names a server that has already stopped.
  ScopedEnv display{"DISPLAY", no_record.display().c_str()};
};

// The whole page and application where the global key listener fails for real.
class PageWithFailedListener : private NoRecordDisplay, public PageCommands {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so that a server that did not start is reported as such and
    // not as a GTK failure.
    ASSERT_FALSE(no_record.display().empty()) << "Xvfb without RECORD did not start";
    PageCommands::SetUp();
  }
  std::unique_ptr<KeymapReader> make_keymap() override { return std::make_unique<X11KeymapConnection>(); }
};

TEST_F(PageWithFailedListener, ChangingTheKeyLeavesThePageUsable) {
  open();
  auto s = shared;
  auto on_message = make_hotkey_message_handler(HotkeyMessageHooks{
      {}, app.get(), [s] { return s->listener_slot.get(); }, [] { return false; }, [] {},
      [s] { return current_ui_lang(*s); }, [](UiLang l, std::string_view k) { return ui_text(l, k); }});
  // The thread borrows on_message and listener by reference, which holds because it is joined
  // before either goes out of scope.
  std::thread listening([&] { hotkey_listener(listener, on_message); });
  listening.join();  // returns on its own: listening failed
  ASSERT_TRUE(listener->problem());
  // The failure was reported from another thread, so the main loop has to run before the page can
  // show it.
  ASSERT_TRUE(pump_until([&] { return js("return !document.getElementById('hk-problem').hidden") == "true"; }));

  click("#hk-change");
  // Commands and their status records arrive in order: once the text size chosen after the click
  // shows, the page has the status that followed the capture request.
  choose("text-size", "large");
  ASSERT_TRUE(pump_until([&] { return js("return document.documentElement.dataset.textSize") == "\"large\""; }));
  // With listening failed no key could ever end a capture, so the request must not leave one open.
  EXPECT_FALSE(listener->capturing());
  EXPECT_EQ(js("return document.getElementById('hk-capture').hidden"), "true");
  EXPECT_EQ(js("return document.getElementById('hk-acts').hidden"), "false");
  // Keys reach the page again: Tab and Esc are not swallowed.
  for (const char* key : {"Tab", "Escape"})
    EXPECT_EQ(js(std::string("const e = new KeyboardEvent('keydown', {key: '") + key +
                 "', bubbles: true, cancelable: true}); document.body.dispatchEvent(e); return e.defaultPrevented;"),
              "false")
        << key;
}

}  // namespace
}  // namespace talvex::test
