// The process entry's run modes and its SIGTERM path, on the test build of the real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The named file itself is written: through a link it reaches the linked file and the link stays;
// a file that cannot be written ends the run with its error and a failing status.
TEST(RunModes, InstallerReferralIsWrittenInPlaceOrFailsWithItsError) {
  AppHome home;
  const std::vector<std::string> code = {"APPIMAGE=/opt/setup.ref-ab12cd.AppImage"};
  const auto real = home.home() / "ref-real.txt";
  const auto link = home.home() / "ref-link.txt";
  {
    std::ofstream(real) << "an older and longer content";
  }
  std::filesystem::create_symlink(real, link);
  auto env = code;
  env.push_back("TALVEX_PRINT_INSTALLER_REF=" + link.string());
  {
    App app(home, {}, env);
    EXPECT_EQ(exit_of(app.child()).code, 0) << app.log();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real).value_or("<missing>"), "AB12CD");

  const auto nowhere = home.home() / "missing-folder" / "ref.txt";
  env = code;
  env.push_back("TALVEX_PRINT_INSTALLER_REF=" + nowhere.string());
  App app(home, {}, env);
  EXPECT_EQ(exit_of(app.child()).code, 1) << app.log();
  EXPECT_TRUE(app.has_log("talvex: installer referral not written: cannot open " + nowhere.string() +
                          ": No such file or directory"))
      << app.log();
  EXPECT_FALSE(app.has_log("talvex: model dir")) << "the shell never starts";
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

// Ctrl+C in a terminal (SIGINT) takes the same orderly way out as SIGTERM. The tray's icon folder
// in the runtime folder goes at the exit; one left by a program that was killed goes at the start.
TEST(RunModes, SigtermWhileRunningQuitsInOrderWithStatus0) {
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  auto icon_folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(runtime))
      if (e.path().filename().string().starts_with("talvex-tray-")) out.push_back(e.path().filename().string());
    return out;
  };
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    std::filesystem::create_directories(runtime / "talvex-tray-KiLLed");
    AppHome home;
    App app(home);
    app.wait_ready();
    const auto running = icon_folders();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0], "talvex-tray-KiLLed");
    app.child().signal(sig);
    auto ex = exit_of(app.child());
    EXPECT_EQ(ex.code, 0) << "signal " << ex.signal << "\n" << app.log();
    // The line names the signal that came.
    EXPECT_TRUE(app.has_log(sig == SIGTERM ? "talvex: SIGTERM: quitting" : "talvex: SIGINT: quitting")) << app.log();
    EXPECT_FALSE(app.has_log(sig == SIGTERM ? "talvex: SIGINT: quitting" : "talvex: SIGTERM: quitting")) << app.log();
    EXPECT_TRUE(icon_folders().empty());
  }
}
