// The real page in the real WebKitGTK window, through the real bridge, drawing status records built
// from the application's shared state.
#include <cairo.h>

#include "app/hotkey/window_capture.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/runtime/channel.h"
#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/runtime/fs.h"
#include "core/status/status_view.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

// Answers the page from the real shared state but runs no real command: get_status gives the
// current status, history_list an empty list, and any other command null. Nothing is rejected, so
// a button pressed on the page changes no state here.
class StatusDispatcher : public CommandDispatcher {
 public:
  explicit StatusDispatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool dispatch(ShellApp&, CommandCall call, CommandReply reply) override {
    {
      // The lock covers only the list of names and is released before the status is built and the
      // reply sent.
      std::lock_guard lock(mu);
      names.push_back(call.name);
    }
    if (call.name == "get_status") {
      // The status goes through the application's own serializer and is parsed back, so the page
      // gets the same field names and values as in the application.
      reply.resolve(*parse_json_strict(serialize_status(build_status(*shared_))));
    } else if (call.name == "history_list") {
      reply.resolve(Json::array());
    } else {
      reply.resolve(nullptr);
    }
    return true;
  }
  std::mutex mu;
  std::vector<std::string> names;

 private:
  std::shared_ptr<Shared> shared_;
};

// Shows the page with a chosen state and without tray, real commands or listener thread. Tests
// change shared before open() to shape the first status, or afterwards and then call emit_status.
class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedInit init;
    init.reports_dir = dir.path() / "reports";
    init.recordings_dir = dir.path() / "recordings";
    init.settings.ui_lang = UiLang::En;
    shared = std::make_shared<Shared>(std::move(init));
    // With this phase the English page says "Speech model not downloaded", the line most tests
    // hand to open().
    shared->phase.set(Phase::NoModel);
    dispatcher = std::make_shared<StatusDispatcher>(shared);
    ShellSpec spec;
    spec.context = generated_context(embedded_page_assets());
    spec.dispatcher = dispatcher;
    spec.single_instance = false;
    spec.window_title = [] { return std::string("Lumen Quokkas"); };
    spec.on_window_destroyed = [this](ShellApp& a, const std::string& label) {
      if (label == "main") end_capture_with_window(a, *shared);
    };
    app = std::make_unique<ShellApp>(std::move(spec));
  }

  // Waits for the exact line, so the caller must give it in the language set in shared. On a
  // timeout the failure shows what the page had instead.
  void open(const std::string& state_text) {
    app->create_main_window("main");
    ASSERT_TRUE(pump_until([&] { return text("#state-text") == state_text; })) << text("#state-text");
  }
  std::string js(const std::string& body) { return run_js(app->page("main")->widget(), body); }
  std::string text(const std::string& selector) {
    if (!app->page("main")) return "";
    auto r = parse_json_strict(js("const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // Double-clicks the middle of an element with the X server's own pointer and returns the selection.
  std::string double_click(const std::string& selector) {
    // The point is 12 pixels from the left edge and halfway down, so it falls on the first word
    // even if the element is as wide as the page.
    auto rect = parse_json_strict(js("const r = document.querySelector('" + selector +
                                     "').getBoundingClientRect(); return [r.left + 12, r.top + r.height / 2];"));
    EXPECT_TRUE(rect && rect->is_array());
    if (!rect || !rect->is_array()) return "";
    gint ox = 0, oy = 0;
    // The page measures from its own corner and xdotool from the corner of the screen, so the
    // origin of the view is added. With an origin of 300 and an element at 20, x is 300 + 32 =
    // 332.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(app->page("main")->widget())), &ox, &oy);
    int x = ox + static_cast<int>((*rect)[0].get<double>());
    int y = oy + static_cast<int>((*rect)[1].get<double>());
    // Clears what an earlier call selected. The counter is installed once per page, and it listens
    // in the capture phase, so a handler on the element itself cannot hide the event from it.
    js("getSelection().removeAllRanges(); if (window.clicks === undefined) { window.clicks = 0;"
       "addEventListener('dblclick', () => window.clicks++, true); } return 1;");
    // The count is kept because a second call on the same page starts at 1 and must wait for 2,
    // not be satisfied by the earlier double click.
    int before = std::stoi(js("return window.clicks"));
    // --sync returns only when the pointer has moved, so the clicks cannot land at the old
    // position.
    auto moved = run_process({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    // One xdotool call sends both clicks 60 ms apart. Two separate processes could be too slow for
    // them to count as a double click.
    EXPECT_EQ(run_process({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"}).exit_code, 0);
    // The clicks reach the page through the X server: wait until the page has seen the double click.
    EXPECT_TRUE(pump_until([&] { return std::stoi(js("return window.clicks")) > before; }));
    auto r = parse_json_strict(js("return String(getSelection());"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  TempDir dir;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<StatusDispatcher> dispatcher;
  // Declared last and so destroyed first: on_window_destroyed uses shared through this, and may
  // still run while the shell goes down.
  std::unique_ptr<ShellApp> app;
};

TEST_F(PageWindow, DrawsTheNoModelStatusUnderThePolicy) {
  open("Speech model not downloaded");
  EXPECT_EQ(js("return document.getElementById('state').dataset.phase"), "\"no_model\"");
  EXPECT_EQ(js("return document.getElementById('model-missing').hidden"), "false");
  EXPECT_EQ(js("return document.getElementById('acct').hidden"), "true");
  // The version is written out here, so this line has to change along with the version on the
  // page.
  EXPECT_EQ(text("#about-version"), "Version 0.1.20");
  // The policy holds for the real page: an inline script added later does not run, eval throws.
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
               "document.body.append(s); await new Promise(r => setTimeout(r, 50)); return typeof window.inlineRan;"),
            "\"undefined\"");
  // Caught inside the page so that the name can be compared. An uncaught error would come back
  // from run_js as "error: " and a message.
  EXPECT_EQ(js("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  // The fonts come from the page's own scheme and the page is drawn in them.
  EXPECT_EQ(js("await document.fonts.ready; return document.fonts.check('600 15px Golos', 'Speech');"), "true");
  // check() can also be true for a family the page does not have, so the face that covers the
  // Latin letters is looked up and its own status read.
  EXPECT_EQ(js("return [...document.fonts].find(f => f.unicodeRange.startsWith('U+0-24f')).status"), "\"loaded\"");
  {
    std::lock_guard lock(dispatcher->mu);
    ASSERT_GE(dispatcher->names.size(), 2u);
    // The order is part of the check: the page asks for its status first and for the history
    // second.
    EXPECT_EQ(dispatcher->names[0], "get_status");
    EXPECT_EQ(dispatcher->names[1], "history_list");
  }

  // A refresh of the shared state reaches the page as "status".
  shared->phase.set(Phase::Loading);
  // The phase is set first, since the record sent here is built from shared.
  emit_status(*app, *shared);
  ASSERT_TRUE(pump_until([&] { return text("#state-text") == "Loading the model…"; }));
}

TEST_F(PageWindow, SelectsDictatedTextButNotTheHeading) {
  shared->last_text.set(std::string("quokka selection"));
  open("Speech model not downloaded");
  // No wait is needed: the status that brought the state line also carried this text.
  ASSERT_EQ(text("#last-text"), "quokka selection");
  EXPECT_EQ(double_click("#last-text"), "quokka");
  // double_click has already waited for the page to see the event, so an empty result means that
  // the heading refused the selection, not that the click was missed.
  EXPECT_EQ(double_click("h1"), "");
}

// The unnamed namespace keeps this apart from the type of the same name in the other test file.
struct NoKeymap : KeymapReader {
  std::optional<KeyMap> read() override { return std::nullopt; }
};

// The page cannot be relied on to say goodbye: destroying the window ends the capture natively.
TEST_F(PageWindow, DestroyingTheWindowEndsAKeyCapture) {
  auto [grab_tx, grab_rx] = make_channel<Hotkey>();
  auto listener = std::make_shared<HotkeyListener>(std::move(grab_tx), std::make_shared<ProblemSlot>(),
                                                   Hotkey::default_key(), std::make_unique<NoKeymap>());
  shared->listener_slot.set(listener);
  open("Speech model not downloaded");
  // Started on the listener itself, because StatusDispatcher only answers null to the page's
  // button. The status sent next is what makes the page show the capture.
  listener->start_capture();
  emit_status(*app, *shared);
  ASSERT_TRUE(pump_until([&] { return js("return !document.getElementById('hk-capture').hidden") == "true"; }));
  gtk_widget_destroy(app->window("main"));
  ASSERT_TRUE(pump_until([&] { return !app->window("main"); }));
  // Checked without waiting: the capture must be over by the time the shell no longer has the
  // window.
  EXPECT_FALSE(listener->capturing());
  // Without a capture, closing changes nothing.
  open("Speech model not downloaded");
  gtk_widget_destroy(app->window("main"));
  ASSERT_TRUE(pump_until([&] { return !app->window("main"); }));
  EXPECT_FALSE(listener->capturing());
}

TEST_F(PageWindow, SnapshotInRussian) {
  // Set before the page opens, so that the very first status is already Russian.
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::Ru; });
  open("Модель распознавания не загружена");
  EXPECT_EQ(js("return document.documentElement.lang"), "\"ru\"");
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  // The snapshot is made asynchronously and the callback is a plain C function, so its result
  // travels through the pointer to out, which lives on this stack frame until the wait below ends.
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(app->page("main")->widget()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        // No error is asked for: a failure gives a null surface. That is why done is a flag of its
        // own, and the null is caught after the wait.
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        o->done = true;
      },
      &out);
  ASSERT_TRUE(pump_until([&] { return out.done; }));
  ASSERT_NE(out.surface, nullptr);
  // This dir hides the fixture's temporary folder, so the picture stays in the build tree after
  // the test. It is there to be looked at; only the writing is checked.
  auto dir = binary_dir() / "tests" / "artifacts";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(cairo_surface_write_to_png(out.surface, (dir / "window_page_ru.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(out.surface);
}

}  // namespace
}  // namespace talvex::test
