/*
 * Takes a dictation key through its whole change on a live X server: synthetic keys end a capture,
 * the verdict arrives as an event, and the accepted text is parsed, stored and grabbed. The steps
 * depend on their order, since the events pile up in one list and the last key presses count only
 * once the new key is in force.
 */
#include <gtest/gtest.h>

#include "tests/unit/hotkey_log_probe.h"
#include "tests/x11/hotkey_x11_rig.h"

using namespace talvex;

TEST(HotkeyCaptureX11, CapturedKeyIsJudgedSavedAndApplied) {
  test::LogProbe log;
  test::HotkeyRig rig(Hotkey::default_key(), /*with_grab=*/true);
  // Events are never removed here, so the wait is for a total: 1 after the first capture, 2 after
  // Esc.
  auto captured = [&](std::size_t n) {
    return test::wait_until([&] { return rig.app.events_named("hotkey-captured").size() >= n; });
  };

  start_hotkey_capture(rig.listener);
  // Keycodes 37, 50 and 40 are Ctrl, Shift and D; the modifiers go down first, so D completes the
  // combination.
  test::xtest_keys({"+37", "+50", "+40", "-40", "-50", "-37"});
  ASSERT_TRUE(captured(1));
  EXPECT_EQ(rig.app.events_named("hotkey-captured")[0].payload,
            R"({"text":"Ctrl+Shift+KeyD","label":"Ctrl+Shift+D","verdict":"ok","reason":null})");
  EXPECT_FALSE(rig.listener->capturing());
  EXPECT_FALSE(rig.dictation_rx.try_recv()) << "keys of a capture are no gestures";

  start_hotkey_capture(rig.listener);
  test::xtest_keys({"+9", "-9"});
  ASSERT_TRUE(captured(2));
  EXPECT_EQ(rig.app.events_named("hotkey-captured")[1].payload,
            R"({"text":null,"label":null,"verdict":"reject","reason":"Esc cancels a dictation, it cannot be the dictation key."})");

  // The page sends the key back; it is stored, grabbed and matched from now on.
  std::vector<std::optional<std::string>> stored;
  auto key = hotkey_for_set("Ctrl+Shift+KeyD", UiLang::En, test::english_text);
  ASSERT_TRUE(key);
  apply_hotkey(ApplyHotkeyHooks{[&](std::optional<std::string> t) { stored.push_back(t); }, rig.listener, &rig.app},
               *key);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], "Ctrl+Shift+KeyD");
  // The grab happens on another thread, so its log line has to appear before the keys are pressed
  // again.
  ASSERT_TRUE(test::wait_until([&] { return log.has("talvex: hotkey: Ctrl+Shift+KeyD kept from other apps (X keycode 40)"); }));

  // The grabbed key is still seen by the listener.
  test::xtest_keys({"+37", "+50", "+40", "-40", "-50", "-37"});
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Press);
  EXPECT_EQ(rig.next_gesture(), HotkeyEvent::Release);
  test::xtest_keys({"+108", "-108"});
  EXPECT_FALSE(rig.dictation_rx.recv_timeout(std::chrono::milliseconds(300))) << "AltGr is no longer the key";
}
