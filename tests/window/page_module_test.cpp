// The web view comes from a module opened when the first window is built. A module that cannot be
// opened leaves the program running without a window and says why; every later attempt tries again.
#include <dlfcn.h>

#include <fstream>
#include <thread>

#include "core/log/applog.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

int count_log(const std::string& text) {
  int n = 0;
  for (const auto& l : applog_snapshot()) n += l.find(text) != std::string::npos;
  return n;
}

// A real shared library that is not ours: it opens, but has no entry point.
std::string some_other_library() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&g_main_loop_new), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(PageModule, OneThatCannotBeOpenedLeavesNoWindowAndSaysWhy) {
  TempDir dir;
  std::ofstream(dir / "libtalvex-page.so") << "not a library\n";
  const std::string other = some_other_library();
  ASSERT_FALSE(other.empty());
  struct Case {
    std::string path;
    std::string reason;  // part of the logged reason
  } cases[] = {
      {(dir / "missing" / "libtalvex-page.so").string(), "missing/libtalvex-page.so"},
      {(dir / "libtalvex-page.so").string(), (dir / "libtalvex-page.so").string()},
      {other, other + " lacks talvex_page_new_v1"},
  };
  const std::string line = "talvex: window main: cannot load the web view: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ShellSpec spec;
    spec.context = generated_context(probe_page_assets());
    spec.single_instance = false;
    spec.page_module = c.path;
    ShellApp app(std::move(spec));
    const int before = count_log(line);
    app.create_main_window("main");
    EXPECT_EQ(app.window("main"), nullptr);
    EXPECT_FALSE(app.has_window("main"));
    EXPECT_EQ(app.page("main"), nullptr);
    ASSERT_EQ(count_log(line), before + 1);
    bool named = false;
    for (const auto& l : applog_snapshot())
      named |= l.find(line) != std::string::npos && l.find(c.reason) != std::string::npos;
    EXPECT_TRUE(named) << "no line names " << c.reason;

    // Opening again, from a thread as the tray's item does or directly, tries again.
    app.show_window();
    ASSERT_TRUE(pump_until([&] { return count_log(line) == before + 2; }));
    app.create_main_window("main");
    EXPECT_EQ(count_log(line), before + 3);
    EXPECT_EQ(app.window("main"), nullptr);
  }
}

}  // namespace
}  // namespace talvex::test
