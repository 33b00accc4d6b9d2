// A crash of the real program reaches the maker at the next start, with the user's consent only.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sys/wait.h>

#include "core/diag/report_queue.h"
#include "tests/e2e/harness.h"
#include "tests/support/recording_https_server.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

fs::path reports_dir(const AppHome& home) { return home.data() / "Lumen Quokkas" / "reports"; }

// Replaces the whole settings file, so it has to run before the program starts. diag_asked is true
// either way, which leaves consent as the only difference between the two tests.
void set_consent(const AppHome& home, bool on) {
  fs::create_directories(home.settings_file().parent_path());
  std::ofstream(home.settings_file()) << R"({"diag_auto":)" << (on ? "true" : "false") << R"(,"diag_asked":true})";
}

// A report API with the certificate that the test build trusts.
struct FixtureReportApi {
  // Declared before the App in each test, so the server outlives the program that posts to it.
  test::RecordingHttpsServer server{fs::path(TALVEX_E2E_TLS_DIR) / "server.pem", fs::path(TALVEX_E2E_TLS_DIR) / "server.key"};
  std::vector<std::string> env() const { return {"TALVEX_E2E_REPORT_HOST=" + server.base()}; }
};

// Picks crash reports by their file name, so a manual report in the same queue is not counted.
std::vector<fs::path> queued_crashes(const AppHome& home) {
  std::vector<fs::path> out;
  for (const auto& p : list_queued_reports(reports_dir(home)))
    if (p.filename().string().starts_with("panic-")) out.push_back(p);
  return out;
}

// Crashes the program with SIGSEGV while it records a dictation.
void crash_mid_dictation(const AppHome& home) {
  TargetWindow window;
  App app(home);
  app.wait_ready();
  window.focus();
  Keyboard keys;
  start_held_dictation(app, keys);
  // The log line for the start comes before any audio is stored; waiting for a first sample puts
  // the signal in the middle of a real recording.
  wait_recording_begun(home);
  app.child().signal(SIGSEGV);
  auto status = app.child().wait_exit();
  // The X server keeps a faked key down after the program has died. The release stands before the
  // assertions because a failed ASSERT returns at once.
  keys.release(kAltGrKeycode);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << "the signal ends the process as before";
}

}  // namespace

TEST(CrashReportEndToEnd, SegfaultMidDictationIsSentAtTheNextStartWithConsent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a segmentation fault before the program's own handler";
#endif
  AppHome home;
  set_consent(home, true);
  crash_mid_dictation(home);
  FixtureReportApi api;
  auto& server = api.server;
  server.set_reply(201, R"({"id":"lq-crash001"})");

  // The same home as the crashed run, so this start finds the report left in its queue. Only this
  // run is pointed at the fixture server.
  App again(home, {"--autostart"}, api.env());
  // The first pass comes 15 s after the start.
  again.expect_log(R"( -> Sent("lq-crash001"))");
  ASSERT_GE(server.requests().size(), 1u);
  const auto report = parse_report(server.requests()[0].body);
  ASSERT_TRUE(report);
  EXPECT_EQ(server.requests()[0].path, "/api/diag");
  EXPECT_EQ(report->kind, "panic");
  EXPECT_TRUE(report->signature.ends_with(": fatal signal SIGSEGV")) << report->signature;
  EXPECT_NE(report->stack.find("\n0: 0x"), std::string::npos) << report->stack;
  EXPECT_NE(report->stack.find("module base: 0x"), std::string::npos) << report->stack;
  EXPECT_TRUE(queued_crashes(home).empty()) << "a sent report leaves the queue";
}

TEST(CrashReportEndToEnd, WithoutConsentTheCrashReportStaysQueued) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a segmentation fault before the program's own handler";
#endif
  AppHome home;
  set_consent(home, false);
  crash_mid_dictation(home);
  FixtureReportApi api;
  auto& server = api.server;
  // A manual report waiting in the queue shows when the pass has run: it goes even without consent.
  Report manual;
  manual.kind = "manual";
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Queued before the start, so the pass finds both reports together.
  ASSERT_TRUE(queue_report(reports_dir(home), "manual", manual, now));

  App again(home, {"--autostart"}, api.env());
  again.expect_log("talvex: report manual-" + std::to_string(now) + "-");
  // Exactly one request: a crash report sent along with the manual one would make two.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(parse_report(server.requests()[0].body)->kind, "manual");
  EXPECT_EQ(queued_crashes(home).size(), 1u) << "the crash report waits for consent";
}
