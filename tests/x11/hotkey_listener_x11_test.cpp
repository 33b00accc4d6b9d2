/*
 * Tests the key listener with input that really passes through the X server: keys and clicks sent
 * by XTEST come back through RECORD and end as gestures, flags or held modifiers. Most cases use
 * HotkeyRig, whose constructor waits until recording has begun, so no early key is lost. One case
 * builds its own RECORD context to control the event queue, and one runs without a display to
 * follow the failure to the log, the window and the tray.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <atomic>

#include "core/hotkey/input_flags.h"
#include "tests/unit/hotkey_log_probe.h"
#include "tests/x11/hotkey_x11_rig.h"

using namespace talvex;
using namespace std::chrono_literals;

TEST(HotkeyListenerX11, DictationKeyGesturesReachTheDictationChannel) {
  test::HotkeyRig rig(Hotkey::default_key());
  test::xtest_keys({"+108", "-108"});
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Press);
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Release);

  test::xtest_keys({"+108", "+38", "-38", "-108"});
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Press);
  // Keycode 38 went down while the dictation key was held; its release adds no gesture of its own.
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::OtherKey);
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Release);

  test::xtest_keys({"+9", "-9"});
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Esc);
  EXPECT_FALSE(rig.dictation_rx.recv_timeout(200ms)) << "nothing else was sent";
}

// A keyboard mapping change that happens while the listener's connection opens reaches it as a plain
// event: one waiting in the connection's queue must not keep the recorded keys from being read.
TEST(HotkeyListenerX11, RecordedKeysAreReadPastAPlainEventInTheQueue) {
  // RECORD needs two connections: the data connection is taken up by the recording, so the context
  // is created and later disabled through the other one.
  Display* ctrl = XOpenDisplay(nullptr);
  Display* data = XOpenDisplay(nullptr);
  ASSERT_TRUE(ctrl && data);
  XRecordRange* range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  XRecordContext ctx = XRecordCreateContext(ctrl, 0, &clients, 1, &range, 1);
  XFree(range);
  ASSERT_TRUE(ctx);
  // Requests on different connections have no fixed order, so the server must know the context
  // before the data connection enables it.
  XSync(ctrl, False);
  std::atomic<int> keys{0};
  auto on_record = [](XPointer closure, XRecordInterceptData* d) {
    // The callback also gets a start-of-data notice, which must not count. One press and one
    // release therefore make exactly 2.
    if (d->category == XRecordFromServer) reinterpret_cast<std::atomic<int>*>(closure)->fetch_add(1);
    XRecordFreeData(d);
  };
  ASSERT_TRUE(XRecordEnableContextAsync(data, ctx, on_record, reinterpret_cast<XPointer>(&keys)));

  // The event is made by hand and put at the head of the queue, so the case does not depend on
  // timing. First keycode 8 with a count of 248 covers keycodes 8 to 255.
  XEvent mapping{};
  mapping.xmapping.type = MappingNotify;
  mapping.xmapping.display = data;
  mapping.xmapping.request = MappingKeyboard;
  mapping.xmapping.first_keycode = 8;
  mapping.xmapping.count = 248;
  XPutBackEvent(data, &mapping);

  test::xtest_keys({"+38", "-38"});
  EXPECT_TRUE(test::wait_until(
      [&] {
        // Sleeps until data arrives, at most 50 ms; the queue is processed even after a timeout.
        pollfd fd{ConnectionNumber(data), POLLIN, 0};
        (void)poll(&fd, 1, 50);
        process_recorded_data(data);
        return keys.load() == 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1)))
      << keys.load() << " of the 2 recorded keys were read";
  EXPECT_EQ(XPending(data), 0) << "the plain event is still queued";

  XRecordDisableContext(ctrl, ctx);
  XRecordFreeContext(ctrl, ctx);
  XSync(ctrl, False);
  XCloseDisplay(data);
  XCloseDisplay(ctrl);
}

TEST(HotkeyListenerX11, MouseClickCountsAsTheUserActing) {
  test::HotkeyRig rig(Hotkey::default_key());
  // The flag is global and may still be set from earlier input, so it is cleared just before the
  // click.
  g_user_acted = false;
  test::xtest_keys({"b1"});
  EXPECT_TRUE(test::wait_until([] { return g_user_acted.load(); }));
}

TEST(HotkeyListenerX11, NoDisplayIsStoredAndLogged) {
  test::ScopedEnv display("DISPLAY", ":4711");
  test::RecordingAppHandle app;
  auto [gtx, grx] = make_channel<Hotkey>();
  auto listener = std::make_shared<HotkeyListener>(std::move(gtx), std::make_shared<ProblemSlot>(),
                                                   Hotkey::default_key(), nullptr);
  auto [dtx, drx] = make_channel<HotkeyEvent>();
  auto handler = make_hotkey_message_handler(HotkeyMessageHooks{
      dtx, &app, [&] { return listener; }, {}, {}, [] { return UiLang::En; }, test::english_text});
  test::LogProbe log;
  // Runs on the test's own thread, so the checks below need no waiting.
  hotkey_listener(listener, handler);  // returns at once
  EXPECT_EQ(listener->problem(), HotkeyProblem::failed("no_display"));
  EXPECT_TRUE(log.has("global hotkey listener failed: MissingDisplay: cannot open the X display"));
  EXPECT_TRUE(log.has("talvex: hotkey: the dictation key does not work: no_display"));
  EXPECT_EQ(app.windows_shown(), 1);
  EXPECT_EQ(app.tray_refreshes(), 1);
}

TEST(HotkeyListenerX11, KeyMapShowsHeldKeysAndPrunesMissedReleases) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  test::HotkeyRig rig(Hotkey{Key::KeyD, 0, 1});
  test::xtest_keys({"+50"});
  ASSERT_TRUE(test::wait_until([&] { return rig.listener->match_state().held.size() == 1; }));
  auto km = rig.listener->query_keymap();
  ASSERT_TRUE(km);
  // Keycodes 50 and 62 are the left and right Shift: only the side that was pressed may show as
  // down.
  EXPECT_TRUE(keymap_is_down(*km, 50));
  EXPECT_FALSE(keymap_is_down(*km, 62));

  // Shift goes up while the matcher looks away: held keeps it until pruned.
  g_simulating_keys = true;
  test::xtest_keys({"-50"});
  // Asks the server itself whether Shift is up, because the listener's own state is meant to miss
  // this release. The flag stays set until then.
  ASSERT_TRUE(test::wait_until([] { auto k = read_x11_keymap_once(); return k && !keymap_is_down(*k, 50); }));
  g_simulating_keys = false;
  EXPECT_EQ(rig.listener->match_state().held.size(), 1u);
  rig.listener->prune_released_modifiers();
  EXPECT_TRUE(rig.listener->match_state().held.empty());
}
