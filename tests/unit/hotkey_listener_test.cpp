/*
 * Feeds made-up input to a HotkeyListener and checks the messages, match state, flags and log
 * lines that result. Input enters as named keys through match_hotkey_event or as raw keycodes
 * through on_key_event, and messages leave through a callback that Fixture collects in msgs. The
 * HotkeyMessages tests cover the next stage, where a handler turns those messages into channel
 * events, windows, tray refreshes and log lines. The simulating and user-acted flags are global to
 * the process, so tests that depend on them hold a FlagGuard.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hotkey/hotkey_listener.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/hotkey/input_flags.h"
#include "core/log/applog.h"
#include "tests/support/recording_app_handle.h"
#include "tests/unit/hotkey_log_probe.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {

constexpr ModifierSet kCtrl = 1;

// Reads through pointers into the fixture, so a test can change the key map after the listener has
// taken ownership of this reader. Both targets must outlive it.
class FakeKeymap final : public KeymapReader {
 public:
  explicit FakeKeymap(std::optional<KeyMap>* km, int* reads) : km_(km), reads_(reads) {}
  std::optional<KeyMap> read() override {
    // Counted before the result is known, so a read that yields no map counts too.
    ++*reads_;
    return *km_;
  }

 private:
  std::optional<KeyMap>* km_;
  int* reads_;
};

struct Fixture {
  // Starts as a readable map with every key up; an empty optional plays a map that cannot be read.
  // This and reads are declared before listener, so they are destroyed after it.
  std::optional<KeyMap> keymap = KeyMap{};
  int reads = 0;
  // The receiving end of the channel given to the listener, kept so a test can see which hotkeys
  // were sent for grabbing.
  Receiver<Hotkey> grab_rx;
  std::shared_ptr<HotkeyListener> listener;
  std::vector<HotkeyMsg> msgs;
  // Captures this, so a copied or moved fixture would still append to the msgs of the old one.
  HotkeyMsgCallback cb = [this](const HotkeyMsg& m) { msgs.push_back(m); };

  explicit Fixture(Hotkey key = Hotkey::default_key()) {
    auto [tx, rx] = make_channel<Hotkey>();
    grab_rx = std::move(rx);
    listener = std::make_shared<HotkeyListener>(std::move(tx), std::make_shared<ProblemSlot>(), key,
                                                std::make_unique<FakeKeymap>(&keymap, &reads));
  }
  // Skips the keycode translation of on_key_event. The code matters for Key::Unknown, where it
  // tells one key from another.
  void key(Key k, bool down, std::uint32_t code = 0) { match_hotkey_event(*listener, k, code, down, cb); }
  // Leaves out capture and problem messages, so a test can compare the bare order of gestures.
  std::vector<std::string> gestures() const {
    std::vector<std::string> out;
    for (const auto& m : msgs)
      if (m.kind == HotkeyMsg::Gesture) out.emplace_back(hotkey_event_name(m.gesture));
    return out;
  }
};

// Resets the process-wide flags around each test.
struct FlagGuard {
  FlagGuard() { g_simulating_keys = false, g_user_acted = true; }
  // Runs also when a failed ASSERT leaves the test early, so a simulating flag left on cannot
  // silence the tests that follow.
  ~FlagGuard() { g_simulating_keys = false, g_user_acted = true; }
};

}  // namespace

TEST(HotkeyListener, UserActedFlagRules) {
  FlagGuard guard;
  Fixture f(Hotkey{Key::F9, 0, 0});
  struct Step {
    const char* name;
    std::function<void()> act;
    bool sets;
  };
  // The steps share one listener and run in this order. F9 goes down in the fourth and is not
  // released, so Escape and the steps after it happen while the hotkey is active.
  const Step steps[] = {
      {"typing while idle", [&] { f.key(Key::KeyA, true); }, true},
      {"a modifier press and release", [&] {
         f.key(Key::ShiftLeft, true);
         f.key(Key::ShiftLeft, false);
       }, false},
      {"a release", [&] { f.key(Key::KeyA, false); }, false},
      {"the dictation key's Press", [&] { f.key(Key::F9, true); }, false},
      {"Escape", [&] { f.key(Key::Escape, true); }, true},
      {"keycode 232", [&] { f.key(Key::Unknown, true, 232); }, false},
      {"a mouse button", [&] { on_key_event(*f.listener, {InputEvent::ButtonDown, 1}, f.cb); }, true},
      {"wheel and motion", [&] {
         on_key_event(*f.listener, {InputEvent::Wheel, 4}, f.cb);
         on_key_event(*f.listener, {InputEvent::Motion, 0}, f.cb);
       }, false},
  };
  for (const auto& s : steps) {
    // Cleared before each step, so a value of true can come from that step alone.
    g_user_acted = false;
    s.act();
    EXPECT_EQ(g_user_acted.load(), s.sets) << s.name;
  }
}

TEST(HotkeyListener, SimulatingFlagIgnoresEverything) {
  FlagGuard guard;
  Fixture f(Hotkey{Key::F9, 0, 0});
  g_user_acted = false;
  g_simulating_keys = true;
  f.key(Key::F9, true);
  f.key(Key::KeyA, true);
  on_key_event(*f.listener, {InputEvent::ButtonDown, 1}, f.cb);
  // Called directly and not through an event, so the capture starts although the flag is up; the
  // KeyD press after it is what must be ignored.
  f.listener->start_capture();
  f.key(Key::KeyD, true);
  EXPECT_TRUE(f.msgs.empty());
  EXPECT_FALSE(g_user_acted.load());
  EXPECT_TRUE(f.listener->capturing()) << "a synthetic key does not end a capture";
  EXPECT_FALSE(f.listener->match_state().active);
}

TEST(HotkeyListener, KeycodesFromTheListenerReachTheMatcher) {
  FlagGuard guard;
  Fixture f;  // AltGr
  // Keycode 108 is AltGr, the default hotkey, so it makes the matcher active; that is why 38 then
  // counts as OtherKey. The final KeyUp of 108 closes the gesture.
  on_key_event(*f.listener, {InputEvent::KeyDown, 108}, f.cb);
  on_key_event(*f.listener, {InputEvent::KeyDown, 38}, f.cb);   // KeyA
  on_key_event(*f.listener, {InputEvent::KeyDown, 9}, f.cb);    // Escape
  on_key_event(*f.listener, {InputEvent::KeyUp, 108}, f.cb);
  EXPECT_EQ(f.gestures(), (std::vector<std::string>{"Press", "OtherKey", "Esc", "Release"}));
}

TEST(HotkeyListener, CaptureTakesKeysAwayFromTheMatcher) {
  FlagGuard guard;
  Fixture f;
  f.listener->start_capture();
  g_user_acted = false;
  // A modifier alone does not finish a capture. AltGr is kept as Alt, and KeyA completes the
  // combination, so two presses give one message.
  f.key(Key::AltGr, true);
  f.key(Key::KeyA, true);
  ASSERT_EQ(f.msgs.size(), 1u);
  EXPECT_EQ(f.msgs[0].kind, HotkeyMsg::Captured);
  EXPECT_EQ(hotkey_to_string(f.msgs[0].key), "Alt+KeyA");
  EXPECT_FALSE(g_user_acted.load()) << "capture does not touch the user-acted flag";
  EXPECT_FALSE(f.listener->capturing());
  EXPECT_FALSE(f.listener->match_state().active) << "the AltGr press went to the capture, not the matcher";
  // Escape ends a capture without a key, which is reported as CaptureEnded and not as a captured
  // Escape.
  f.listener->start_capture();
  f.key(Key::Escape, true);
  ASSERT_EQ(f.msgs.size(), 2u);
  EXPECT_EQ(f.msgs[1].kind, HotkeyMsg::CaptureEnded);
}

TEST(HotkeyListener, PruneReleasedModifiers) {
  FlagGuard guard;
  // Pruning depends on the session type, so the test sets it and does not rely on the machine it
  // runs on.
  test::ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  Fixture f(Hotkey{Key::KeyD, 0, kCtrl});
  f.key(Key::ShiftLeft, true);
  f.key(Key::ControlLeft, true);
  (*f.keymap)[37 / 8] |= 1u << (37 % 8);  // left Ctrl still down, Shift's release was missed
  // Left Ctrl's keycode 37 is bit 5 of byte 4, which is set. Left Shift's keycode 50 has its bit
  // clear, so Shift is dropped from held and Ctrl stays.
  f.listener->prune_released_modifiers();
  auto held = f.listener->match_state().held;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].key, Key::ControlLeft);

  {
    // The map is emptied next, so pruning by it would drop Ctrl as well. Ctrl staying held shows
    // that the map has no say in this session, and the capital W that the value is matched without
    // regard to case.
    test::ScopedEnv wayland("XDG_SESSION_TYPE", "Wayland");
    *f.keymap = KeyMap{};
    f.listener->prune_released_modifiers();
    EXPECT_EQ(f.listener->match_state().held.size(), 1u) << "Wayland: nothing changes";
  }
  f.keymap.reset();
  f.listener->prune_released_modifiers();
  EXPECT_EQ(f.listener->match_state().held.size(), 1u) << "no key map: nothing changes";
  // Empties held, so the next prune has nothing to compare and must return before it asks for a
  // map.
  f.listener->reset_match();
  int before = f.reads;
  f.listener->prune_released_modifiers();
  EXPECT_EQ(f.reads, before) << "nothing held: no key-map query";
}

TEST(HotkeyListener, ListenerFailureReasons) {
  struct Case {
    const char* error;
    const char* reason;
  };
  // Several error names share one reason, and a text that matches none of them is passed on
  // unchanged, as in the last row.
  for (auto c : std::initializer_list<Case>{{"MissingDisplay: cannot open the X display", "no_display"},
                                            {"RecordExtension: the X server has no RECORD extension", "no_record"},
                                            {"RecordContext: cannot create the recording context", "no_record"},
                                            {"XRecord failed", "no_record"},
                                            {"KeyHook refused", "hook_refused"},
                                            {"the X connection was lost", "the X connection was lost"}})
    EXPECT_EQ(listener_failure_reason(c.error), c.reason) << c.error;
}

TEST(HotkeyListener, FailureIsStoredLoggedAndOutweighsGrabReports) {
  Fixture f;
  test::LogProbe log;
  // The problem slot calls back when its content changes: the first conflict does, the repeat does
  // not, and the listener failure replaces the conflict.
  report_grab_conflict(f.listener->problem_slot(), Hotkey{Key::F9, 0, 0}, f.cb);
  ASSERT_EQ(f.msgs.size(), 1u);
  report_grab_conflict(f.listener->problem_slot(), Hotkey{Key::F9, 0, 0}, f.cb);
  EXPECT_EQ(f.msgs.size(), 1u) << "the same conflict again is no change";
  handle_listener_failure(*f.listener, "MissingDisplay: cannot open the X display", f.cb);
  EXPECT_EQ(f.msgs.size(), 2u);
  EXPECT_TRUE(log.has("global hotkey listener failed: MissingDisplay: cannot open the X display"));
  EXPECT_TRUE(log.has("talvex: hotkey: the dictation key does not work: no_display"));
  // nullopt reports that no conflict is left. It must not clear the failure, since a successful
  // grab does not bring a failed listener back.
  report_grab_conflict(f.listener->problem_slot(), std::nullopt, f.cb);
  EXPECT_EQ(f.msgs.size(), 2u);
  EXPECT_EQ(f.listener->problem(), HotkeyProblem::failed("no_display"));
}

TEST(HotkeyMessages, GesturesBusyCueAndProblems) {
  test::RecordingAppHandle app;
  Fixture f;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  bool transcribing = true;
  int cues = 0;
  auto handler = make_hotkey_message_handler(HotkeyMessageHooks{
      tx, &app, [&] { return f.listener; }, [&] { return transcribing; }, [&] { ++cues; },
      [] { return UiLang::En; }, [](UiLang, std::string_view k) { return std::string(k); }});
  // Drops the test's own sender. The events below still arrive, as the handler holds its own.
  tx.reset();
  test::LogProbe log;
  handler({HotkeyMsg::Gesture, {}, HotkeyEvent::Press});
  handler({HotkeyMsg::Gesture, {}, HotkeyEvent::Release});
  EXPECT_EQ(cues, 1) << "only a Press while recognising plays the cue";
  EXPECT_TRUE(log.has("talvex: busy: still recognising the previous dictation"));
  EXPECT_EQ(rx.try_recv().value(), HotkeyEvent::Press) << "the Press is still forwarded";
  EXPECT_EQ(rx.try_recv().value(), HotkeyEvent::Release);

  // The handler itself is the callback here, so the report runs the whole way from the slot to the
  // tray.
  report_grab_conflict(f.listener->problem_slot(), Hotkey{Key::F9, 0, 0}, handler);
  EXPECT_EQ(app.windows_shown(), 0) << "a conflict opens no window";
  EXPECT_EQ(app.tray_refreshes(), 1);
  handle_listener_failure(*f.listener, "RecordContext: gone", handler);
  EXPECT_EQ(app.windows_shown(), 1);
  EXPECT_EQ(app.tray_refreshes(), 2);

  // With the receiver closed the send below has no taker, and the handler has to come through it
  // without an exception.
  rx.close();
  handler({HotkeyMsg::Gesture, {}, HotkeyEvent::Esc});  // a closed channel is ignored
}

TEST(HotkeyMessages, CaptureResultBecomesEventAndLogLine) {
  test::RecordingAppHandle app;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  // The listener, transcribing and cue hooks are left empty, so handling a capture result must not
  // need them. The translator returns the text key itself, which keeps the expected payload free
  // of real wording.
  auto handler = make_hotkey_message_handler(HotkeyMessageHooks{
      tx, &app, {}, {}, {}, [] { return UiLang::En; }, [](UiLang, std::string_view k) { return std::string(k); }});
  test::LogProbe log;
  handler({HotkeyMsg::Captured, Hotkey{Key::KeyV, 0, kCtrl}});
  handler({HotkeyMsg::CaptureEnded});
  auto events = app.events_named("hotkey-captured");
  ASSERT_EQ(events.size(), 2u);
  // text is the form parse_hotkey reads and label the one shown to the user. Ctrl+V is turned down
  // with a reason, and an ended capture has null for both.
  EXPECT_EQ(events[0].payload, R"({"text":"Ctrl+KeyV","label":"Ctrl+V","verdict":"reject","reason":"key_reject_paste"})");
  EXPECT_EQ(events[1].payload, R"({"text":null,"label":null,"verdict":"reject","reason":"key_reject_esc"})");
  EXPECT_TRUE(log.has("talvex: hotkey captured Some(\"Ctrl+KeyV\") -> reject"));
  EXPECT_TRUE(log.has("talvex: hotkey captured None -> reject"));
  EXPECT_EQ(app.tray_refreshes(), 2);
  EXPECT_FALSE(rx.try_recv()) << "capture results never reach the dictation thread";
}

TEST(HotkeyMessages, ApplyHotkeyStoresAndActivates) {
  test::RecordingAppHandle app;
  Fixture f;
  std::vector<std::optional<std::string>> stored;
  ApplyHotkeyHooks hooks{[&](std::optional<std::string> t) { stored.push_back(t); }, f.listener, &app};
  // The matcher is made active first and the capture started after it, so apply_hotkey has both to
  // clear. In the other order the capture would take the AltGr press.
  f.key(Key::AltGr, true);
  f.listener->start_capture();
  test::LogProbe log;
  apply_hotkey(hooks, Hotkey{Key::KeyD, 0, kCtrl});
  apply_hotkey(hooks, Hotkey::default_key());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "Ctrl+KeyD");
  EXPECT_EQ(stored[1], std::nullopt) << "the default key is stored as no text";
  EXPECT_TRUE(log.has("talvex: hotkey set to Ctrl+KeyD"));
  EXPECT_TRUE(log.has("talvex: hotkey set to AltGr"));
  EXPECT_FALSE(f.listener->capturing());
  EXPECT_FALSE(f.listener->match_state().active);
  EXPECT_EQ(f.listener->hotkey(), Hotkey::default_key());
  // Both hotkeys wait in the channel in the order they were applied, the default included, though
  // its setting is stored as no text.
  EXPECT_EQ(hotkey_to_string(f.grab_rx.try_recv().value()), "Ctrl+KeyD");
  EXPECT_EQ(hotkey_to_string(f.grab_rx.try_recv().value()), "AltGr");
  EXPECT_EQ(app.tray_refreshes(), 2);
  // Without a listener only the setting, the log line and the tray.
  apply_hotkey(ApplyHotkeyHooks{[&](std::optional<std::string> t) { stored.push_back(t); }, nullptr, &app},
               Hotkey{Key::F9, 0, 0});
  EXPECT_EQ(stored.back(), "F9");
}
