// The web engine is mapped only once a window is built: a start at login runs with the tray and the
// dictation alone, and a program without its web view module keeps running without a window.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// Whether the process has a file of that name mapped.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line))
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

std::vector<std::string> tray_icon_folders() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
    if (e.path().filename().string().starts_with("talvex-tray-")) out.push_back(e.path().filename().string());
  return out;
}

int exit_code(Child& child) {
  auto st = child.wait_exit();
  return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

const char* const kEngine[] = {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so",
                               "libtalvex-page.so"};

TEST(WebViewModule, StartAtLoginMapsNoWebEngineUntilTheWindowOpens) {
  AppHome home;
  App app(home);
  app.wait_ready();
  ASSERT_FALSE(tray_icon_folders().empty()) << app.log();
  for (const char* lib : kEngine) EXPECT_FALSE(maps_library(app.child().pid(), lib)) << lib;

  const auto mark = app.mark();
  Child second({e2e_exe().string()}, home.env());  // a second launch shows the window
  EXPECT_EQ(exit_code(second), 0);
  app.expect_log("talvex: window main built", mark);
  for (const char* lib : kEngine) EXPECT_TRUE(maps_library(app.child().pid(), lib)) << lib;
}

// A copy of the program alone in a folder: the window it opens at start cannot be built, which the
// log says, and everything else runs; each later attempt says it again; it quits in order.
TEST(WebViewModule, WithoutItTheProgramRunsWithoutAWindowAndSaysWhy) {
  AppHome home;
  test::TempDir dir;
  const auto copy = dir / "talvex";
  std::filesystem::copy_file(e2e_exe(), copy);
  Child app({copy.string()}, home.env());
  const std::string line = "talvex: window main: cannot load the web view: no libtalvex-page.so next to the program";
  ASSERT_TRUE(app.wait_err(line)) << app.err_text();
  ASSERT_TRUE(app.wait_err("talvex: hotkey ")) << app.err_text();
  EXPECT_FALSE(tray_icon_folders().empty()) << app.err_text();

  const auto mark = app.err_count();
  Child second({copy.string()}, home.env());
  EXPECT_EQ(exit_code(second), 0);
  ASSERT_TRUE(app.wait_err(line, mark)) << app.err_text();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.err_text().find("talvex: window main built"), std::string::npos);

  app.signal(SIGTERM);
  EXPECT_EQ(exit_code(app), 0) << app.err_text();
}

}  // namespace
