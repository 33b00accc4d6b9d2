#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/log/applog.h"
#include "shell/run_events.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

using MainWindow = ShellTest;

int count_log(const std::string& line) {
  int n = 0;
  for (const auto& l : applog_snapshot()) n += l.find(line) != std::string::npos;
  return n;
}

// Child processes of this process that WebKit started (web and network processes).
int webkit_children() {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read from its closing parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && line.compare(open + 1, 6, "WebKit") == 0) ++n;
  }
  return n;
}

GdkRectangle frame_of(GtkWidget* w) {
  GdkRectangle r{0, 0, 0, 0};
  if (auto* g = gtk_widget_get_window(w)) gdk_window_get_frame_extents(g, &r);
  return r;
}

TEST_F(MainWindow, OpenedFromThreadsOnceThenRevealed) {
  int built = count_log("talvex: window main built");
  // Several threads ask at once while no window exists: one window comes of it.
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) askers.emplace_back([this] { app->open_window("main"); });
  for (auto& t : askers) t.join();
  app->open_window("main");
  ASSERT_TRUE(pump_until([&] { return app->window("main") && text_of("phase") == "ready"; }));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(app->window("main")); }));
  app->open_window("main");
  ASSERT_TRUE(pump_until([&] { return dispatcher->count("get_status") >= 1; }));
  EXPECT_EQ(count_log("talvex: window main built"), built + 1);
  EXPECT_EQ(dispatcher->count("get_status"), 1u);
  GtkWindow* win = GTK_WINDOW(app->window("main"));
  EXPECT_STREQ(gtk_window_get_title(win), "Lumen Quokkas");
  int w = 0, h = 0;
  gtk_window_get_size(win, &w, &h);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 720);
}

TEST_F(MainWindow, OffScreenWindowIsCentredWhenOpened) {
  open_page();
  GtkWidget* w = app->window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(w); }));
  gtk_window_move(GTK_WINDOW(w), 5000, 5000);
  ASSERT_TRUE(pump_until([&] { return frame_of(w).x == 5000; }));
  app->open_window("main");
  ASSERT_TRUE(pump_until([&] { return frame_of(w).x < 1280 && frame_of(w).y < 1024; }));
  auto f = frame_of(w);
  EXPECT_EQ(f.x, (1280 - f.width) / 2);
  EXPECT_EQ(f.y, (1024 - f.height) / 2);
  EXPECT_EQ(count_log("talvex: window was off screen, centred"), 1);
  // On screen, it stays where it is.
  gtk_window_move(GTK_WINDOW(w), 10, 20);
  ASSERT_TRUE(pump_until([&] { return frame_of(w).x == 10; }));
  app->open_window("main");
  app->emit("status", R"({"phase":"loading"})");
  ASSERT_TRUE(pump_until([&] { return text_of("phase") == "loading"; }));
  EXPECT_EQ(frame_of(w).x, 10);
  EXPECT_EQ(count_log("talvex: window was off screen, centred"), 1);
}

TEST(WindowGeometry, OffScreenRule) {
  std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    ScreenRect window;
    bool off;
  } cases[] = {
      {{100, 100, 480, 720}, false},
      {{1700, 100, 480, 720}, false},   // centre 1940: on the second monitor
      {{1680, 100, 480, 720}, false},   // centre 1920: the left edge is inclusive
      {{3000, 100, 480, 720}, true},    // centre 3240: right of everything
      {{2960, 100, 480, 720}, true},    // centre 3200: the right edge is exclusive
      {{-300, 100, 480, 720}, true},    // centre -60
      {{100, 1080 - 360 - 1, 480, 720}, false},  // centre y 1079: inside
      {{100, 1080 - 360, 480, 720}, true},       // centre y 1080: the bottom edge is exclusive
      {{2000, 1024 - 360, 480, 720}, true},  // centre y 1024 on the 1024-high monitor
      {{0, 0, 481, 721}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_off_screen(c.window, two), c.off) << c.window.x << "," << c.window.y;
  EXPECT_TRUE(window_off_screen({0, 0, 10, 10}, {}));
}

// A closed window leaves no web process behind and hands back the page module's code; the window opens
// again as before, on that code.
TEST_F(MainWindow, ClosingEndsTheWebProcessesAndReopeningStartsThemAgain) {
  open_page();
  ASSERT_TRUE(pump_until([&] { return webkit_children() >= 1; }));
  const std::uint64_t module_open = resident_kib_of("libtalvex-page.so");
  ASSERT_GT(module_open, 0u);
  gtk_window_close(GTK_WINDOW(app->window("main")));
  ASSERT_TRUE(pump_until([&] { return !app->window("main"); }));
  EXPECT_TRUE(pump_until([&] { return webkit_children() == 0; })) << webkit_children() << " still running";
  EXPECT_TRUE(pump_until([&] { return resident_kib_of("libtalvex-page.so") < module_open / 2; }))
      << resident_kib_of("libtalvex-page.so") << " KiB of " << module_open << " still resident";
  app->emit("status", R"({"phase":"loading"})");  // no page: dropped
  app->show_window();
  ASSERT_TRUE(pump_until([&] { return app->window("main") && text_of("phase") == "ready"; }));
}

TEST_F(MainWindow, ClosingKeepsRunningAndReopensWithTheCurrentTitle) {
  open_page();
  gtk_window_close(GTK_WINDOW(app->window("main")));
  ASSERT_TRUE(pump_until([&] { return !app->window("main"); }));
  ASSERT_EQ(run_events.size(), 1u);
  EXPECT_EQ(run_events[0].kind, RunEvent::Kind::ExitRequested);
  EXPECT_FALSE(run_events[0].exit_code);
  EXPECT_TRUE(run_events[0].prevented);
  EXPECT_FALSE(app->has_window("main"));
  app->emit("status", "{}");  // no page: dropped

  title = "Лумен Кволлы";
  app->show_window();
  ASSERT_TRUE(pump_until([&] { return app->window("main") && text_of("phase") == "ready"; }));
  EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(app->window("main"))), title);
  EXPECT_EQ(dispatcher->count("get_status"), 2u);
  app->set_window_title("main", "Lumen Quokkas");
  ASSERT_TRUE(pump_until([&] { return std::string(gtk_window_get_title(GTK_WINDOW(app->window("main")))) == "Lumen Quokkas"; }));
}

TEST(ShellRun, ExitWithACodeFromAnyThreadEndsTheLoop) {
  std::vector<RunEvent::Kind> kinds;
  std::vector<std::optional<int>> codes;
  int at_exit = 0;
  auto handler = make_run_event_handler([&](ShellApp&) { ++at_exit; });
  ShellSpec spec;
  spec.context = generated_context(embedded_page_assets());
  spec.single_instance = false;
  spec.on_run_event = [&](ShellApp& app, RunEvent& ev) {
    kinds.push_back(ev.kind);
    codes.push_back(ev.exit_code);
    handler(app, ev);
  };
  spec.setup = [](ShellApp& app) {
    app.create_main_window("main");
    // The window closes first (prevented: the program stays), then a worker asks to exit with 3.
    app.post_main([&app] { gtk_window_close(GTK_WINDOW(app.window("main"))); });
    app.post_main([&app] { std::thread([&app] { app.exit(3); }).detach(); });
  };
  ShellApp app(std::move(spec));
  EXPECT_EQ(app.run(), 3);
  using K = RunEvent::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Ready, K::ExitRequested, K::ExitRequested, K::Exit}));
  EXPECT_EQ(codes, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, 3, 3}));
  EXPECT_EQ(at_exit, 1);
}

}  // namespace
}  // namespace talvex::test
