/*
 * Checks how paste requests fail: with no X display, with the receiving end closed, and with a
 * worker that discards the request. paste_text has to return an error value in these cases rather
 * than wait for a reply that cannot come.
 */
#include <gtest/gtest.h>

#include "app/paste/paste_worker.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;

TEST(PasteWorkerNoDisplay, ReportsMissingFacilitiesAndKeepsServing) {
  // Unset before the spawn, so the worker thread finds no display from its start.
  test::ScopedEnv no_display("DISPLAY", nullptr);
  PasteSender tx = spawn_paste_thread();
  auto r = paste_text(tx, "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (PasteError{"paste:clipboard", "clipboard: unavailable"}));
  EXPECT_TRUE(test::log_has("clipboard unavailable: cannot open the X display"));
  EXPECT_TRUE(test::log_has("input simulation unavailable: cannot open the X display"));
  // The worker is still there for the next request.
  EXPECT_FALSE(paste_text(tx, "again"));
}

TEST(PasteWorkerNoDisplay, GoneWorkerAndUnregisteredHandOff) {
  auto [tx, rx] = make_channel<PasteRequest>();
  rx.close();
  EXPECT_EQ(paste_text(tx, "x").error(), (PasteError{"paste:input", "input simulation: paste thread gone"}));

  // A worker that drops the reply without answering.
  auto [tx2, rx2] = make_channel<PasteRequest>();
  // Throwing away the received request destroys the reply end with it, which paste_text must
  // report just like a closed channel.
  std::thread dropper([rx2 = std::move(rx2)]() mutable { (void)rx2.recv(); });
  EXPECT_EQ(paste_text(tx2, "x").error(), (PasteError{"paste:input", "input simulation: paste thread gone"}));
  dropper.join();

  auto start = std::chrono::steady_clock::now();
  request_clipboard_handoff();  // nothing registered yet
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}
