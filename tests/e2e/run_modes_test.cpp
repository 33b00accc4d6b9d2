// The process entry's run modes and its SIGTERM path, on the test build of the real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "core/diag/report_queue.h"
#include "core/runtime/fs.h"
#include "tests/e2e/harness.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

struct Exit {
  int code = -1;
  int signal = 0;
};

Exit exit_of(Child& child, std::chrono::milliseconds deadline = kLong) {
  auto st = child.wait_exit(deadline);
  if (!st) return {};
  if (WIFEXITED(*st)) return {WEXITSTATUS(*st), 0};
  return {-1, WTERMSIG(*st)};
}

}  // namespace

TEST(RunModes, InstallerReferralIsPrintedOrWrittenAndTheShellNeverStarts) {
  AppHome home;
  const std::string out_file = (home.home() / "ref.txt").string();
  struct Case {
    const char* what;
    std::string value;
    std::string appimage;  // empty: unset
    std::string stdout_text;
    std::optional<std::string> file_text;
  };
  const Case cases[] = {
      {"no code, printed", "1", "", "\n", std::nullopt},
      {"a code, printed", "1", "/opt/setup.ref-ab12cd.AppImage", "AB12CD\n", std::nullopt},
      {"no code, written", out_file, "", "", ""},
      {"a code, written without a line feed", out_file, "/opt/setup.ref-ab12cd.AppImage", "", "AB12CD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(out_file);
    std::vector<std::string> env = {"TALVEX_PRINT_INSTALLER_REF=" + c.value,
                                    c.appimage.empty() ? "APPIMAGE" : "APPIMAGE=" + c.appimage};
    App app(home, {}, env);
    auto ex = exit_of(app.child());
    EXPECT_EQ(ex.code, 0) << app.log();
    ASSERT_TRUE(test::wait_until([&] { return app.child().outputs_closed(); }));
    std::string printed;
    for (const auto& l : app.child().out_lines()) printed += l + "\n";
    EXPECT_EQ(printed, c.stdout_text);
    if (c.file_text) {
      EXPECT_EQ(read_file(out_file).value_or("<missing>"), *c.file_text);
    }
    EXPECT_TRUE(app.has_log("talvex: starting 0.1.20"));
    EXPECT_FALSE(app.has_log("talvex: model dir")) << "the setup ran:\n" << app.log();
  }
}

TEST(RunModes, TestPanicWithAnEmptyValueEndsWithStatus101) {
  AppHome home;
  App app(home, {}, {"TALVEX_TEST_PANIC="});
  auto ex = exit_of(app.child());
  EXPECT_EQ(ex.code, 101) << "signal " << ex.signal << "\n" << app.log();
  EXPECT_TRUE(app.has_log("char boundary")) << app.log();
  EXPECT_FALSE(app.has_log("talvex: model dir")) << app.log();
  // Exactly one crash report waits in the queue, its quoted parts redacted.
  const auto queued = list_queued_reports(home.data() / "Lumen Quokkas" / "reports");
  ASSERT_EQ(queued.size(), 1u);
  const auto report = read_report(queued[0]);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, "panic");
  // The short source revision of a build from a git checkout (absent outside one).
  if (fs::exists(fs::path(TALVEX_SOURCE_DIR) / ".git")) {
    EXPECT_TRUE(report->build && report->build->size() == 7 &&
                report->build->find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  EXPECT_TRUE(report->signature.starts_with("panic at ")) << report->signature;
  EXPECT_NE(report->signature.find("char boundary; it is inside «…»"), std::string::npos) << report->signature;
  EXPECT_NE(report->stack.find("thread: main\n"), std::string::npos) << report->stack;
  EXPECT_NE(report->stack.find("\n0: 0x"), std::string::npos) << report->stack;
}

// Only the exact first argument selects the clipboard holder; anything else is a normal start (here
// cut short by the referral mode, which logs the start first).
TEST(RunModes, OnlyTheExactFirstArgumentSelectsTheClipboardHolder) {
  AppHome home;
  struct Case {
    std::vector<std::string> args;
    bool holder;
  };
  const Case cases[] = {
      {{"--hold-clipboard"}, true},
      {{"--autostart", "--hold-clipboard"}, false},
      {{"--hold-clipboardx"}, false},
      {{"x--hold-clipboard"}, false},
      {{"--hold-clipboard=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    App app(home, c.args, {"TALVEX_PRINT_INSTALLER_REF=1"});
    auto ex = exit_of(app.child());
    ASSERT_TRUE(test::wait_until([&] { return app.child().outputs_closed(); }));
    if (c.holder) {
      // The holder reads its document from standard input (empty here) and logs nothing of a start.
      EXPECT_FALSE(app.has_log("talvex: starting")) << app.log();
      EXPECT_TRUE(app.child().out_lines().empty());
    } else {
      EXPECT_EQ(ex.code, 0) << app.log();
      EXPECT_TRUE(app.has_log("talvex: starting 0.1.20")) << app.log();
      EXPECT_EQ(app.child().out_lines(), std::vector<std::string>{""});
    }
  }
}

TEST(RunModes, SigtermWhileRunningQuitsInOrderWithStatus0) {
  AppHome home;
  App app(home);
  app.wait_ready();
  app.child().signal(SIGTERM);
  auto ex = exit_of(app.child());
  EXPECT_EQ(ex.code, 0) << "signal " << ex.signal << "\n" << app.log();
  EXPECT_TRUE(app.has_log("talvex: SIGTERM: quitting")) << app.log();
}
