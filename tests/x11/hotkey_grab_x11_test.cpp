/*
 * Tests the grab thread against rival X clients: whether a rival's grab of the same keycode and
 * modifier mask is refused tells who holds the key. GrabRig runs the thread, passes it new keys
 * through a channel and collects conflicts in a slot, while OtherClient plays the rival on the
 * root window. The thread works at its own pace, so the tests wait for a log line or a change in
 * the slot before they probe.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

#include "app/x11/x11_grab.h"
#include "core/hotkey/hotkey_listener.h"
#include "core/hotkey/x11_keycodes.h"
#include "tests/support/test_util.h"
#include "tests/unit/hotkey_log_probe.h"

using namespace talvex;

namespace {

// These are ModifierSet bits, not X masks: X has Shift as 1 and Control as 4. Both together make 5
// either way.
constexpr ModifierSet kCtrl = 1, kShift = 4;

// Another X client that tries to grab keys on the root window.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    EXPECT_FALSE(xcb_connection_has_error(c_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  // The X error code of the grab, 0 when it succeeded.
  int grab(std::uint8_t keycode, std::uint16_t mask) {
    // The checked request makes a refusal come back here instead of in the event queue. A null
    // result means success; an error is allocated by xcb and has to be freed. A grab that succeeds
    // lasts until this client disconnects.
    auto* e = xcb_request_check(c_, xcb_grab_key_checked(c_, 0, root_, mask, keycode, XCB_GRAB_MODE_ASYNC,
                                                         XCB_GRAB_MODE_ASYNC));
    int code = e ? e->error_code : 0;
    std::free(e);
    return code;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// X answers with this code when another client already holds the same key and modifier
// combination.
constexpr int kBadAccess = 10;

// talvex-x11grab with the real report callback over a problem slot.
struct GrabRig {
  ProblemSlot slot;
  std::atomic<int> changes{0};
  Sender<Hotkey> tx;
  std::thread thread;

  explicit GrabRig(Hotkey initial) {
    auto [t, rx] = make_channel<Hotkey>();
    tx = std::move(t);
    // The thread owns the receiver but uses the slot and the counter of this object, so the object
    // must not go away before the join.
    thread = std::thread([this, rx = std::move(rx), initial]() mutable {
      x11_grab_thread(std::move(rx), initial, [this](const std::optional<Hotkey>& c) {
        report_grab_conflict(slot, c, [this](const HotkeyMsg&) { ++changes; });
      });
    });
  }
  ~GrabRig() {
    // Dropping the sender closes the channel, which ends the thread; joining first would wait
    // forever.
    tx.reset();
    thread.join();
  }
  std::optional<HotkeyProblem> problem() {
    // The grab thread may write the slot while the test reads it.
    std::lock_guard lock(slot.mu);
    return slot.value;
  }
};

}  // namespace

TEST(HotkeyGrabX11, GrabKeepsTheKeyFromOtherClientsInEveryLockState) {
  struct Case {
    Hotkey key;
    const char* line;
    std::uint8_t keycode;
    // X matches modifiers exactly, so each lock state is a grab of its own: the key's mask plus 0,
    // 2 for Caps Lock, 16 for Num Lock, or 18 for both. Ctrl+Shift is 5, which gives 5, 7, 21 and
    // 23.
    std::array<std::uint16_t, 4> masks;
  };
  const Case cases[] = {
      {{Key::F9, 0, 0}, "talvex: hotkey: F9 kept from other apps (X keycode 75)", 75, {0, 2, 16, 18}},
      {{Key::KeyD, 0, kCtrl | kShift}, "talvex: hotkey: Ctrl+Shift+KeyD kept from other apps (X keycode 40)", 40,
       {5, 7, 21, 23}},
  };
  test::LogProbe log;
  GrabRig rig(cases[0].key);
  OtherClient other;
  for (const auto& c : cases) {
    // The first key was already given to the rig's constructor.
    if (&c != &cases[0]) rig.tx.send(c.key);
    ASSERT_TRUE(test::wait_until([&] { return log.has(c.line); })) << c.line;
    for (auto mask : c.masks) EXPECT_EQ(other.grab(c.keycode, mask), kBadAccess) << c.line << ", mask " << mask;
    EXPECT_EQ(other.grab(c.keycode, c.masks[0] | kMod1Mask), 0) << "other modifiers stay free";
  }
  // This very grab was refused in the first round, while F9 was the key.
  EXPECT_EQ(other.grab(75, 0), 0) << "the previous key was released when the new one came";
  EXPECT_FALSE(rig.problem());
}

TEST(HotkeyGrabX11, ConflictRollsBackAndAFreeKeyClearsIt) {
  const Hotkey csd{Key::KeyD, 0, kCtrl | kShift};
  OtherClient holder;
  // The other client holds only the Num Lock variant: our first two grabs succeed, the third fails.
  ASSERT_EQ(holder.grab(40, 5 | kMod2Mask), 0);
  test::LogProbe log;
  GrabRig rig(csd);
  ASSERT_TRUE(test::wait_until([&] { return rig.problem().has_value(); }));
  EXPECT_EQ(rig.problem(), HotkeyProblem::conflict(csd));
  EXPECT_TRUE(log.has("talvex: hotkey: Ctrl+Shift+KeyD is held by another app, our grabs rolled back"));
  EXPECT_FALSE(log.has("kept from other apps"));
  OtherClient third;
  EXPECT_EQ(third.grab(40, 5), 0) << "our grab of the plain variant was rolled back";
  EXPECT_EQ(rig.changes.load(), 1);

  rig.tx.send(csd);  // the same key again: refused again, no new change
  rig.tx.send(Hotkey{Key::F9, 0, 0});
  ASSERT_TRUE(test::wait_until([&] { return !rig.problem().has_value(); }));
  EXPECT_EQ(rig.changes.load(), 2);
}

TEST(HotkeyGrabX11, LoneModifierIsNeverGrabbed) {
  test::LogProbe log;
  OtherClient holder;
  ASSERT_EQ(holder.grab(75, 0), 0);
  GrabRig rig(Hotkey{Key::F9, 0, 0});
  ASSERT_TRUE(test::wait_until([&] { return rig.problem().has_value(); }));
  // The conflict is set up first because its clearing shows that the thread has handled the new
  // key; without that the checks below could run too early.
  rig.tx.send(Hotkey::default_key());
  ASSERT_TRUE(test::wait_until([&] { return !rig.problem().has_value(); })) << "a lone modifier clears the conflict";
  OtherClient other;
  // Keycode 108 is AltGr, the default key.
  EXPECT_EQ(other.grab(108, 0), 0);
  EXPECT_FALSE(log.has("AltGr kept from other apps"));
}

TEST(HotkeyGrabX11, NoDisplayOnlyDrainsTheChannel) {
  test::ScopedEnv display("DISPLAY", ":4711");
  test::LogProbe log;
  // A plain int is enough, since it is read only after the thread has been joined.
  int reports = 0;
  auto [tx, rx] = make_channel<Hotkey>();
  std::thread t([&, rx = std::move(rx)]() mutable {
    x11_grab_thread(std::move(rx), Hotkey{Key::F9, 0, 0}, [&](const std::optional<Hotkey>&) { ++reports; });
  });
  tx.send(Hotkey{Key::F10, 0, 0});
  tx.reset();
  t.join();  // ends when the channel closes
  EXPECT_TRUE(log.has("talvex: hotkey: no X display, the key is not kept from other apps"));
  EXPECT_EQ(reports, 0) << "the listener reports its own failure";
}
