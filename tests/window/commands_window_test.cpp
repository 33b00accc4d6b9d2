// The command table behind the real window: calls from the page in WebKitGTK reach the program,
// change settings.json and come back with the status push.
#include "app/commands/app_commands.h"
#include "app/status/status.h"
#include "core/settings/settings.h"
#include "core/strings/ui_strings.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

// Runs the real AppCommands table behind a real main window, with settings kept in a temporary
// folder. SetUp leaves the page with its first status rendered, so tests can call commands
// straight away.
class CommandsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedInit init;
    init.reports_dir = home / "reports";
    init.recordings_dir = home / "recordings";
    shared = std::make_shared<Shared>(std::move(init));
    shared->phase.set(Phase::Ready);
    ShellSpec spec;
    spec.context = generated_context(embedded_page_assets());
    spec.dispatcher = std::make_shared<AppCommands>(shared, CommandServices{});
    spec.single_instance = false;
    // The callbacks hold their own shared_ptr copy, so Shared stays alive as long as the app may
    // call them.
    auto s = shared;
    spec.window_title = [s] { return ui_text(current_ui_lang(*s), "title_main"); };
    spec.refresh_tray = [s](ShellApp& a) { refresh_tray(a, *s); };
    spec.on_run_event = [](ShellApp&, RunEvent& ev) {
      // Closing the last window asks for an exit without a code, which is held back; an exit with
      // a code goes through.
      if (ev.kind == RunEvent::Kind::ExitRequested && !ev.exit_code) ev.prevent_exit();
    };
    app = std::make_unique<ShellApp>(std::move(spec));
    app->create_main_window("main");
    // The page has rendered its first status once the state line has a text.
    ASSERT_TRUE(pump_until([&] { return text_of("state-text") != ""; })) << text_of("state-text");
  }
  std::string js(const std::string& body) { return run_js(app->page("main")->widget(), body); }
  // Gives "" for a missing page, a missing element or an empty one alike, so pump_until can poll
  // it while the page is still loading. The id goes into the script unescaped and must hold no
  // quotes.
  std::string text_of(const std::string& id) {
    if (!app->page("main")) return "";
    auto r = parse_json_strict(js("const e = document.getElementById('" + id + "'); return e ? e.textContent : null;"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // Member order matters: config needs the path of home, and destruction in reverse ends the app
  // first, then restores the variable, then removes the folder.
  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", home.path().c_str()};
  std::shared_ptr<Shared> shared;
  std::unique_ptr<ShellApp> app;
};

TEST_F(CommandsWindow, ASettingFromThePageIsStoredAndItsStatusReachesThePage) {
  // The status push of the command reaches the page no later than the command's reply.
  EXPECT_EQ(js("const log = [];"
               "const un = await talvex.listen('status', e => log.push('status ' + e.payload.text_size));"
               "await talvex.invoke('set_text_size', {size: 'xlarge'}).then(v => log.push('reply ' + v));"
               "await un(); return log;"),
            R"(["status xlarge","reply null"])");
  auto text = read_file(settings_path());
  ASSERT_TRUE(text);
  auto stored = parse_settings(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text_size, TextSize::XLarge);

  // Rejections reach the page as they were made.
  EXPECT_EQ(js("return await talvex.invoke('set_text_size', {size: 'huge'}).then(() => 'resolved', e => e);"),
            "\"invalid args `size` for command `set_text_size`: unknown value `huge`, expected one of `small`, "
            "`medium`, `large`, `xlarge`\"");
  EXPECT_EQ(js("return await talvex.invoke('set_text_sizes', {}).then(() => 'resolved', e => e);"),
            "\"Command set_text_sizes not found\"");
  // The refused 'huge' changed nothing: the status still gives the size set first.
  EXPECT_EQ(js("return (await talvex.invoke('get_status')).text_size;"), "\"xlarge\"");
}

TEST_F(CommandsWindow, LanguageChangeRetitlesTheOpenWindow) {
  // A title that no language uses, so the wait below cannot be met by the title the window opened
  // with.
  gtk_window_set_title(GTK_WINDOW(app->window("main")), "stale");
  EXPECT_EQ(js("return await talvex.invoke('set_language', {lang: 'ru'});"), "null");
  ASSERT_TRUE(pump_until([&] {
    return std::string(gtk_window_get_title(GTK_WINDOW(app->window("main")))) == ui_text(UiLang::Ru, "title_main");
  }));
  EXPECT_EQ(js("return (await talvex.invoke('get_status')).lang;"), "\"ru\"");
}

}  // namespace
}  // namespace talvex::test
