/*
 * Crashes child processes on purpose and checks the reports they leave. Panics and uncaught
 * exceptions are written as finished reports by the crashing process itself. For a fatal signal
 * the handler leaves only a raw record, which recover_signal_crashes later turns into a report;
 * the parent calls it in place of the next start. A child arms the handlers, crashes, and ends
 * with 7 if it outlived a worker's panic or 101 if the main thread failed; only then does the
 * parent read the folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <stdexcept>

#include "core/diag/crash_signals.h"
#include "core/diag/panic_report.h"
#include "core/diag/report_queue.h"
#include "core/runtime/thread.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {

ReportContext test_context() { return diag_platform("0.1.20", std::string("abc1234"), "install-1"); }

// Called inside the death-test block, so the guards and the hook are installed in the child and
// the test process keeps its own handlers.
void arm(const fs::path& folder) {
  install_process_guards();
  install_panic_hook(folder, test_context());
}

// ASSERT macros cannot be used in a function that returns a value, so a wrong count is recorded as
// a failure and an empty report is returned; the caller's checks then fail without reading a
// missing file.
Report only_report(const fs::path& folder) {
  const auto files = list_queued_reports(folder);
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return {};
  EXPECT_TRUE(files[0].filename().string().starts_with("panic-"));
  auto r = read_report(files[0]);
  EXPECT_TRUE(r);
  return r.value_or(Report{});
}

// Returns what follows "key: " up to the end of that line, or an empty string if the key is
// absent. In "thread: main\n" the key is at 0 and the newline at 12, so 12 - 0 - 6 - 2 = 4
// characters are taken from position 8: "main".
std::string stack_line(const Report& r, const std::string& key) {
  const auto at = r.stack.find(key + ": ");
  if (at == std::string::npos) return {};
  return r.stack.substr(at + key.size() + 2, r.stack.find('\n', at) - at - key.size() - 2);
}

void expect_addresses(const Report& r) {
  // The leading newline ties the match to frame 0; without it "10: 0x" would match as well.
  EXPECT_NE(r.stack.find("\n0: 0x"), std::string::npos) << r.stack;
  EXPECT_NE(r.stack.find("diag_panic_test.cpp"), std::string::npos) << "the failing code is named:\n" << r.stack;
  EXPECT_TRUE(stack_line(r, "module base").starts_with("0x")) << r.stack;
}

// Our handler hands the signal back to what was installed before it: the default action, or in the
// sanitizer build the sanitizer's handler, which reports and exits.
bool ended_by_segfault_as_before(int status) {
#if defined(__SANITIZE_ADDRESS__)
  // 7 is ruled out because a child exits with it when it runs on past the crash.
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 7;
#else
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
}

// The fast style forks, so the child shares this object's folder path. A child started afresh
// would build its own fixture with another temporary folder, and the parent would find nothing in
// this one.
class CrashReport : public ::testing::Test {
 protected:
  // Forked children write into this test's own folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  test::TempDir dir_;
  fs::path folder() const { return dir_ / "reports"; }
};

}  // namespace

// An opening quote is closed only by its own partner, so the double quote inside 'a" still open'
// is ordinary text. A quote that is never closed hides the rest of the message.
TEST(RedactQuoted, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"cannot open 'notes.txt' for reading", "cannot open «…» for reading"},
      {"say 'hello", "say «…»"},
      {"a «b» c `d` e \"f\" g", "a «…» c «…» e «…» g"},
      {"«open only", "«…»"},
      {"'a\" still open' done", "«…» done"},
      {"no quotes", "no quotes"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_quoted(c.in), c.out) << c.in;
  // The limit is 160 characters including the ellipsis, so 159 of the 200 remain.
  EXPECT_EQ(redact_quoted(std::string(200, 'x')), std::string(159, 'x') + "…");
}

TEST(CrashReportText, SignatureAndStackLayout) {
  ReportContext ctx = test_context();
  ctx.module_base = 0x55d2a0000000;
  // The 70-character thread name is cut to 63 characters and an ellipsis, while the frame text
  // passes through unchanged.
  Report r = build_panic_report(ctx, "bad 'x'", "src/a.cpp:3:7", std::string(70, 't'), "0: 0x1 f\n", 9);
  EXPECT_EQ(r.kind, "panic");
  EXPECT_EQ(r.build, "abc1234");
  EXPECT_EQ(r.signature, "panic at src/a.cpp:3:7: bad «…»");
  EXPECT_EQ(r.stack, "thread: " + std::string(63, 't') + "…\nlocation: src/a.cpp:3:7\nmodule base: 0x55d2a0000000\n0: 0x1 f\n");
  // With no module base known, the line stays in the report and says "unknown".
  ctx.module_base.reset();
  r = build_panic_report(ctx, std::string(300, 'm'), std::string(100, 'l'), "main", "", 9);
  // The signature is limited to 200 characters, the last being the ellipsis. size() counts bytes
  // and the ellipsis takes three in UTF-8, so the total is 202.
  EXPECT_EQ(r.signature.size(), 199u + std::string("…").size());
  EXPECT_TRUE(r.signature.ends_with("…"));
  EXPECT_EQ(stack_line(r, "module base"), "unknown");
}

// Exit code 7 is reached only if join returns after the panic, which shows that the rest of the
// process carried on.
TEST_F(CrashReport, NamedWorkerPanicEndsOnlyThatThread) {
  EXPECT_EXIT(
      {
        arm(folder());
        auto h = spawn_thread("talvex-worker", [] { panic("cannot open 'notes.txt' for reading"); });
        (void)h.join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "thread 'talvex-worker' panicked");
  const Report r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "talvex-worker");
  EXPECT_TRUE(stack_line(r, "location").find("diag_panic_test.cpp:") != std::string::npos) << r.stack;
  EXPECT_TRUE(r.signature.starts_with("panic at ")) << r.signature;
  EXPECT_TRUE(r.signature.ends_with(": cannot open «…» for reading")) << r.signature;
  expect_addresses(r);
}

// An exception's what() text becomes the message. A thrown int has no text, so a fixed phrase
// stands in for it, and a thread started with an empty name is reported as "unnamed".
TEST_F(CrashReport, UnnamedWorkerThrowingAndThrow42) {
  EXPECT_EXIT(
      {
        arm(folder());
        (void)spawn_thread("", [] { throw std::runtime_error("disk gone"); }).join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "disk gone");
  Report r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "unnamed");
  EXPECT_TRUE(r.signature.ends_with(": disk gone")) << r.signature;
  // The stack kept at the throw names where it was thrown.
  EXPECT_NE(stack_line(r, "location").find("diag_panic_test.cpp:"), std::string::npos) << r.stack;
  expect_addresses(r);
  // only_report accepts exactly one file, so the first child's report has to go before the second
  // child runs.
  fs::remove_all(folder());

  EXPECT_EXIT(
      {
        arm(folder());
        (void)spawn_thread("talvex-odd", [] { throw 42; }).join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "non-string panic payload");
  r = only_report(folder());
  EXPECT_TRUE(r.signature.ends_with(": non-string panic payload")) << r.signature;
}

// A failure on the main thread ends the whole process with 101, so these blocks need no exit call
// of their own.
TEST_F(CrashReport, MainThreadPanicAndUncaughtThrowExit101) {
  EXPECT_EXIT(
      {
        arm(folder());
        panic("main failed");
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked");
  Report r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "main");
  expect_addresses(r);
  fs::remove_all(folder());

  // The second child gets to the same exit code through an exception instead of a direct panic.
  EXPECT_EXIT(
      {
        arm(folder());
        // Not caught by the test framework: the exception meets a frame that may not throw.
        void (*thrower)() = [] { throw std::logic_error("nobody caught me"); };
        [thrower]() noexcept { thrower(); }();
      },
      ::testing::ExitedWithCode(101), "nobody caught me");
  r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "main");
  // Without unwinding, the throw's own frame is still on the stack and names the location.
  EXPECT_NE(stack_line(r, "location").find("diag_panic_test.cpp:"), std::string::npos) << r.stack;
}

// The name has 7 + 63 = 70 characters; the report keeps "talvex-" and 56 of the n's, 63 in total,
// and adds the ellipsis. Linux itself keeps only 15 bytes of a thread name, so a name this long
// cannot have come from the kernel.
TEST_F(CrashReport, LongThreadNameIsCutTo64Characters) {
  const std::string name = "talvex-" + std::string(63, 'n');
  ASSERT_EQ(name.size(), 70u);
  EXPECT_EXIT(
      {
        arm(folder());
        (void)spawn_thread(name, [] { panic("x"); }).join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(stack_line(only_report(folder()), "thread"), name.substr(0, 63) + "…");
}

// The twelve panics come one after another in a single process, and the count must equal the limit
// per run exactly, which holds only while that limit is no higher than twelve.
TEST_F(CrashReport, CrashLoopWritesAHandfulAtMost) {
  EXPECT_EXIT(
      {
        arm(folder());
        for (int i = 0; i < 12; ++i) (void)spawn_thread("talvex-loop", [] { panic("again"); }).join();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(list_queued_reports(folder()).size(), static_cast<std::size_t>(kCrashReportsPerRun));
}

TEST_F(CrashReport, SegfaultInWorkerLeavesRecordForTheNextStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a segmentation fault before the program's own handler";
#endif
  EXPECT_EXIT(
      {
        arm(folder());
        (void)spawn_thread("talvex-crasher", [] {
          // volatile hides the null address from the compiler, which could otherwise drop the
          // write or replace it with a trap that raises a different signal.
          volatile std::uintptr_t nowhere = 0;
          *reinterpret_cast<volatile int*>(nowhere) = 1;
        }).join();
        std::exit(7);
      },
      ended_by_segfault_as_before, "");
  EXPECT_TRUE(list_queued_reports(folder()).empty()) << "the handler only writes its raw record";
  // Runs in the parent, after the child has died.
  EXPECT_EQ(recover_signal_crashes(folder(), test_context()), 1u);
  const Report r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "talvex-crasher");
  EXPECT_TRUE(r.signature.starts_with("panic at ")) << r.signature;
  EXPECT_TRUE(r.signature.ends_with(": fatal signal SIGSEGV")) << r.signature;
  // The handler stored no readable text, so this file name was worked out during recovery, from
  // the same binary that crashed.
  EXPECT_NE(stack_line(r, "location").find("diag_panic_test.cpp:"), std::string::npos) << r.stack;
  expect_addresses(r);
  EXPECT_EQ(recover_signal_crashes(folder(), test_context()), 0u) << "a record is turned into one report only";
}

// A second thread that crashes while the first one's record is still being written (a slow unwind)
// waits for that record instead of ending the process under it.
TEST_F(CrashReport, ASecondCrashWaitsForTheFirstRecord) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a segmentation fault before the program's own handler";
#endif
  // Static storage lets the lambdas use the flag without capturing it. The child sets its own copy
  // after the fork, so the parent's stays false.
  static std::atomic<bool> first_is_writing{false};
  EXPECT_EXIT(
      {
        arm(folder());
        set_crash_stack_capture([](std::uintptr_t*, std::size_t) -> std::size_t {
          // Raised from inside the first crash's handler, so the second thread faults only while
          // that record is unfinished.
          first_is_writing = true;
          // Unwinding slowly: longer than a moment, shorter than the record's alarm.
          const timespec slow{2, 0};
          ::nanosleep(&slow, nullptr);
          // No frames are returned, so this test checks the thread name and not the addresses.
          return 0;
        });
        auto second = spawn_thread("talvex-second", [] {
          while (!first_is_writing) std::this_thread::yield();
          volatile std::uintptr_t nowhere = 0;
          *reinterpret_cast<volatile int*>(nowhere) = 2;
        });
        (void)spawn_thread("talvex-crasher", [] {
          volatile std::uintptr_t nowhere = 0;
          *reinterpret_cast<volatile int*>(nowhere) = 1;
        }).join();
        std::exit(7);
      },
      ended_by_segfault_as_before, "");
  // Exactly one record, and it names the first thread: the second crash neither cut it short nor
  // added its own.
  EXPECT_EQ(recover_signal_crashes(folder(), test_context()), 1u);
  EXPECT_EQ(stack_line(only_report(folder()), "thread"), "talvex-crasher");
}

// An unwinder that never comes back (as on a corrupt stack) does not keep the crashed process alive.
TEST_F(CrashReport, HangingUnwindStillEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a segmentation fault before the program's own handler";
#endif
  EXPECT_EXIT(
      {
        arm(folder());
        set_crash_stack_capture([](std::uintptr_t*, std::size_t) -> std::size_t {
          // pause returns after a handled signal, so the loop is what makes this hang for good.
          // The record's alarm ends the process instead, which is why SIGALRM is expected below
          // and not SIGSEGV.
          for (;;) ::pause();
        });
        (void)spawn_thread("talvex-crasher", [] {
          volatile std::uintptr_t nowhere = 0;
          *reinterpret_cast<volatile int*>(nowhere) = 1;
        }).join();
        std::exit(7);
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

// The handler writes its record and the process still dies of SIGABRT, so whoever started it sees
// the true cause. The main thread was never given a name through spawn_thread, yet the record
// calls it "main".
TEST_F(CrashReport, AbortOnMainThreadKeepsItsSignal) {
  EXPECT_EXIT(
      {
        arm(folder());
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(recover_signal_crashes(folder(), test_context()), 1u);
  const Report r = only_report(folder());
  EXPECT_EQ(stack_line(r, "thread"), "main");
  EXPECT_TRUE(r.signature.ends_with(": fatal signal SIGABRT")) << r.signature;
}
