/*
 * Plays sequences of key presses and releases against the hotkey matcher and compares the gesture
 * after every event. run passes one MatchState through hotkey_press and hotkey_release, so the
 * result of an event depends on those before it in the same list. A last test looks into that
 * state directly, at the list of held modifiers and the reset.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/hotkey/matcher.h"

using namespace talvex;

namespace {

constexpr ModifierSet kCtrl = 1, kShift = 4;

// One key event and the gesture it must give ("" for nothing).
struct Ev {
  bool down;
  Key key;
  std::string want;
  // Last and defaulted, so events for named keys can leave it out; Unknown keys are told apart by
  // it.
  std::uint32_t code = 0;
};

std::string show(std::optional<HotkeyEvent> e) { return e ? std::string(hotkey_event_name(*e)) : ""; }

// st is taken by value, so each call starts from its own state and no key stays held from one
// sequence to the next. A mismatch does not stop the loop, and later events may then fail as a
// consequence.
void run(const char* name, const Hotkey& hk, const std::vector<Ev>& evs, MatchState st = {}) {
  for (std::size_t i = 0; i < evs.size(); ++i) {
    const auto& e = evs[i];
    auto got = e.down ? hotkey_press(st, hk, e.key, e.code) : hotkey_release(st, hk, e.key, e.code);
    EXPECT_EQ(show(got), e.want) << name << ", event " << i << " (" << key_name(e.key) << (e.down ? " down)" : " up)");
  }
}

const bool D = true, U = false;

}  // namespace

TEST(HotkeyMatcher, Sequences) {
  using enum Key;
  const Hotkey altgr = Hotkey::default_key();
  run("default: AltGr, fake left Ctrl, other key, release", altgr,
      {{D, AltGr, "Press"}, {D, ControlLeft, ""}, {D, KeyA, "OtherKey"}, {U, KeyA, ""}, {U, ControlLeft, ""},
       {U, AltGr, "Release"}});
  run("default: AltGr auto-repeat gives a Press each time", altgr, {{D, AltGr, "Press"}, {D, AltGr, "Press"}});
  run("default: keys while AltGr is up give nothing", altgr, {{D, KeyA, ""}, {D, ShiftLeft, ""}, {U, AltGr, ""}});

  // A modifier key used as the hotkey is matched by its exact side, unlike the modifiers of a
  // combination, where either side will do.
  const Hotkey lctrl{ControlLeft, 0, 0};
  run("lone left Ctrl: the right Ctrl is another key, its release nothing", lctrl,
      {{D, ControlLeft, "Press"}, {D, ControlRight, "OtherKey"}, {U, ControlRight, ""}, {U, ControlLeft, "Release"}});

  // The held modifiers must equal the wanted set: one missing or one extra gives no Press. Once
  // active, the gesture ends when D goes up or when the last key of a needed modifier does. With
  // both Ctrl keys down, the first release changes nothing, the second gives Release, and D going
  // up afterwards adds no second one.
  const Hotkey csd{KeyD, 0, kCtrl | kShift};
  run("Ctrl+Shift+D: D with only Ctrl held", csd, {{D, ControlLeft, ""}, {D, KeyD, ""}});
  run("Ctrl+Shift+D: Ctrl and right Shift held", csd,
      {{D, ControlLeft, ""}, {D, ShiftRight, ""}, {D, KeyD, "Press"}, {D, KeyX, "OtherKey"}, {U, KeyD, "Release"},
       {U, ControlLeft, ""}});
  run("Ctrl+Shift+D: Alt held too", csd, {{D, ControlLeft, ""}, {D, ShiftLeft, ""}, {D, Alt, ""}, {D, KeyD, ""}});
  run("Ctrl+Shift+D: both Ctrl keys held, released one by one", csd,
      {{D, ControlLeft, ""}, {D, ControlRight, ""}, {D, ShiftLeft, ""}, {D, KeyD, "Press"}, {U, ControlLeft, ""},
       {U, ControlRight, "Release"}, {U, KeyD, ""}});
  run("Ctrl+Shift+D: key released first, Ctrl after", csd,
      {{D, ControlLeft, ""}, {D, ShiftLeft, ""}, {D, KeyD, "Press"}, {U, KeyD, "Release"}, {U, ControlLeft, ""}});
  run("Ctrl+Shift+D: releasing an unrelated modifier", csd,
      {{D, ControlLeft, ""}, {D, ShiftLeft, ""}, {D, Alt, ""}, {U, Alt, ""}, {D, KeyD, "Press"}, {D, MetaLeft, ""},
       {U, MetaLeft, ""}, {U, ShiftLeft, "Release"}});

  const Hotkey f9{F9, 0, 0};
  run("F9: a modifier press is no other key, KeyA is", f9,
      {{D, F9, "Press"}, {D, ShiftLeft, ""}, {D, KeyA, "OtherKey"}, {U, ShiftLeft, ""}, {U, F9, "Release"}});

  // Repeats of Escape are swallowed until it is released, whereas a repeated hotkey press gives a
  // Press each time.
  run("Escape once per physical press, also outside a dictation", f9,
      {{D, Escape, "Esc"}, {D, Escape, ""}, {D, Escape, ""}, {U, Escape, ""}, {D, Escape, "Esc"}});
  run("keycode 232 changes nothing", f9, {{D, F9, "Press"}, {D, Unknown, "", 232}, {U, F9, "Release"}});

  // Code 190 gives nothing while idle and OtherKey once 191 is active, just as a named key would.
  const Hotkey unk{Unknown, 191, kCtrl};
  run("Unknown keys match by code", unk,
      {{D, ControlRight, ""}, {D, Unknown, "", 190}, {D, Unknown, "Press", 191}, {D, Unknown, "OtherKey", 190},
       {U, Unknown, "", 190}, {U, Unknown, "Release", 191}});
}

TEST(HotkeyMatcher, HeldKeepsEachModifierKeyOnceInPressOrder) {
  MatchState st;
  const Hotkey f9{Key::F9, 0, 0};
  hotkey_press(st, f9, Key::ShiftLeft, 0);
  hotkey_press(st, f9, Key::ControlRight, 0);
  // A repeated press neither adds an entry nor moves the old one, so Shift stays first and one
  // release removes it.
  hotkey_press(st, f9, Key::ShiftLeft, 0);
  ASSERT_EQ(st.held.size(), 2u);
  EXPECT_EQ(st.held[0].key, Key::ShiftLeft);
  EXPECT_EQ(st.held[1].key, Key::ControlRight);
  hotkey_release(st, f9, Key::ShiftLeft, 0);
  ASSERT_EQ(st.held.size(), 1u);
  st.reset();
  EXPECT_TRUE(st.held.empty());
  EXPECT_FALSE(st.active);
}
