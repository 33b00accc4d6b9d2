/*
 * Checks choosing a dictation hotkey from raw key events through to the text sent back to the
 * page. Event lists are replayed through the capture functions until one ends the capture, and
 * separate tables pin the verdict for a finished key, the JSON payload built from it and the check
 * made when a key arrives as text. The tests share no mutable state, so they can run in any order.
 * Messages come from a local English lookup passed in as a function, which lets the payload and
 * set tests compare whole sentences.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/hotkey/capture.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/runtime/json.h"

using namespace talvex;

namespace {

// One bit per modifier, so sets are combined with |: kCtrl | kShift is 1 | 4 = 5.
constexpr ModifierSet kCtrl = 1, kAlt = 2, kShift = 4, kMeta = 8;

// One key event. The code matters for keys given as Unknown, where it is what tells 232 from 135;
// named keys leave it at 0.
struct Ev {
  bool down;
  Key key;
  std::uint32_t code = 0;
};
const bool D = true, U = false;

// Feeds a capture; the outcome of the first event that ends it, and how many events were used.
std::pair<CaptureOutcome, std::size_t> capture(const std::vector<Ev>& evs) {
  // One state lives for the whole list, because the result of a release depends on the presses
  // before it. Each call starts with nothing held.
  CaptureState st;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    auto out = evs[i].down ? capture_press(st, evs[i].key, evs[i].code) : capture_release(st, evs[i].key, evs[i].code);
    // i + 1 turns the index into a count: a capture ended by the third event returns 3. Later
    // events are not fed, so a case that ends too early shows up as a smaller count.
    if (out.kind != CaptureOutcome::Continue) return {out, i + 1};
  }
  return {CaptureOutcome{}, evs.size()};
}

// The English texts of the verdict reasons, as the interface string table has them.
std::string english(UiLang, std::string_view key) {
  // The transparent comparator std::less<> lets find take the string_view directly, without
  // building a std::string.
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"key_reject_esc", "Esc cancels a dictation, it cannot be the dictation key."},
      {"key_reject_toggle", "{key} switches a mode on and off and cannot be held: pick another key."},
      {"key_reject_system", "{key} is taken by the system: pick another key."},
      {"key_reject_paste", "{key} is how the text is pasted: pick another key."},
      {"key_confirm_types", "{key} will stop typing in other apps while Lumen Quokkas runs."},
      {"key_confirm_shortcut", "{key} will stop working as a shortcut in other apps."},
  };
  auto it = texts.find(key);
  // An unlisted key comes back as itself, so a wrong key name is visible in the failed comparison.
  return it == texts.end() ? std::string(key) : it->second;
}

}  // namespace

TEST(HotkeyCapture, Sequences) {
  using enum Key;
  struct Case {
    const char* name;
    std::vector<Ev> evs;
    CaptureOutcome::Kind kind;
    Hotkey want;
    std::size_t ends_at;
  };
  // Hotkey fields are key, code, modifiers. In the eight-event case Ctrl is released and pressed
  // again while Shift stays down, then Alt is pressed. Releasing Alt and Shift ends nothing as
  // Ctrl is still held; the eighth event lets go of the last modifier and yields Alt, the latest
  // one pressed.
  const Case cases[] = {
      {"Ctrl, Shift, D", {{D, ControlLeft}, {D, ShiftLeft}, {D, KeyD}}, CaptureOutcome::Captured,
       Hotkey{KeyD, 0, kCtrl | kShift}, 3},
      {"modifiers alone: the last pressed, at the last release",
       {{D, ShiftLeft}, {D, ControlLeft}, {U, ControlLeft}, {U, ShiftLeft}}, CaptureOutcome::Captured,
       Hotkey{ControlLeft, 0, 0}, 4},
      {"AltGr wins among modifiers", {{D, ControlLeft}, {D, AltGr}, {U, AltGr}, {U, ControlLeft}},
       CaptureOutcome::Captured, Hotkey::default_key(), 4},
      {"a modifier down before the capture does not count", {{U, ControlLeft}, {D, KeyD}}, CaptureOutcome::Captured,
       Hotkey{KeyD, 0, 0}, 2},
      {"released and pressed again while another stays down",
       {{D, ShiftLeft}, {D, ControlLeft}, {U, ControlLeft}, {D, ControlLeft}, {D, Alt}, {U, Alt}, {U, ShiftLeft},
        {U, ControlLeft}},
       CaptureOutcome::Captured, Hotkey{Alt, 0, 0}, 8},
      {"Escape ends without a key", {{D, ControlLeft}, {D, Escape}}, CaptureOutcome::Ended, {}, 2},
      {"keycode 232 is ignored", {{D, Unknown, 232}, {D, Unknown, 135}}, CaptureOutcome::Captured,
       Hotkey{Unknown, 135, 0}, 2},
      {"other key releases are ignored", {{U, KeyQ}, {D, MetaLeft}, {D, Space}}, CaptureOutcome::Captured,
       Hotkey{Space, 0, kMeta}, 3},
  };
  for (const auto& c : cases) {
    auto [out, used] = capture(c.evs);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    EXPECT_EQ(used, c.ends_at) << c.name;
    // An ended capture carries no key to compare, so its empty want is skipped.
    if (c.kind == CaptureOutcome::Captured) {
      EXPECT_EQ(hotkey_to_string(out.key), hotkey_to_string(c.want)) << c.name;
    }
  }
}

TEST(HotkeyCapture, Validation) {
  using enum Key;
  using V = HotkeyVerdict;
  struct Case {
    Hotkey key;
    V want;
  };
  // Neighbouring rows mark where a rule stops: Ctrl+V and Ctrl+Shift+V are rejected as paste but
  // Ctrl+Alt+V is accepted, and Ctrl+C needs confirmation while Ctrl+Shift+C does not.
  const Case cases[] = {
      {{Escape, 0, 0}, {V::Reject, kKeyRejectEsc}},
      {{Escape, 0, kCtrl}, {V::Reject, kKeyRejectEsc}},
      {{NumLock, 0, 0}, {V::Reject, kKeyRejectToggle}},
      {{CapsLock, 0, kShift}, {V::Reject, kKeyRejectToggle}},
      {{Unknown, 232, 0}, {V::Reject, kKeyRejectToggle}},
      {{F3, 0, kCtrl | kAlt}, {V::Reject, kKeyRejectSystem}},
      {{Backspace, 0, kCtrl | kAlt | kShift}, {V::Reject, kKeyRejectSystem}},
      {{KpDelete, 0, kCtrl | kAlt}, {V::Reject, kKeyRejectSystem}},
      {{Tab, 0, kShift | kAlt}, {V::Reject, kKeyRejectSystem}},
      {{F4, 0, kAlt | kMeta}, {V::Reject, kKeyRejectSystem}},
      {{F4, 0, kCtrl | kAlt}, {V::Reject, kKeyRejectSystem}},
      {{Tab, 0, kCtrl | kAlt}, {V::Ok, {}}},
      {{KeyL, 0, kMeta}, {V::Reject, kKeyRejectSystem}},
      {{Space, 0, kMeta | kCtrl}, {V::Reject, kKeyRejectSystem}},
      {{KeyV, 0, kCtrl}, {V::Reject, kKeyRejectPaste}},
      {{KeyV, 0, kCtrl | kShift}, {V::Reject, kKeyRejectPaste}},
      {{KeyV, 0, kCtrl | kAlt}, {V::Ok, {}}},
      {{KeyA, 0, kShift}, {V::Confirm, kKeyConfirmTypes}},
      {{Kp5, 0, 0}, {V::Confirm, kKeyConfirmTypes}},
      {{KeyC, 0, kCtrl}, {V::Confirm, kKeyConfirmShortcut}},
      {{KeyC, 0, kCtrl | kShift}, {V::Ok, {}}},
      {{KeyA, 0, kAlt}, {V::Ok, {}}},
      {{F9, 0, 0}, {V::Ok, {}}},
      {{Unknown, 135, 0}, {V::Ok, {}}},
      {Hotkey::default_key(), {V::Ok, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_hotkey(c.key), c.want) << hotkey_to_string(c.key);
}

TEST(HotkeyCapture, CapturedPayload) {
  using enum Key;
  struct Case {
    // Empty means no key was captured; the payload then has null text and label and the Esc
    // rejection as its reason.
    std::optional<Hotkey> key;
    const char* json;
  };
  // The comparison is on the exact string, so field order and spacing count. The text keeps the
  // key name (KeyD) while the label shows the short form (D), and the label is what fills the
  // reason.
  const Case cases[] = {
      {Hotkey{KeyD, 0, kCtrl | kShift}, R"({"text":"Ctrl+Shift+KeyD","label":"Ctrl+Shift+D","verdict":"ok","reason":null})"},
      {std::nullopt,
       R"({"text":null,"label":null,"verdict":"reject","reason":"Esc cancels a dictation, it cannot be the dictation key."})"},
      {Hotkey{KeyC, 0, kCtrl},
       R"({"text":"Ctrl+KeyC","label":"Ctrl+C","verdict":"confirm","reason":"Ctrl+C will stop working as a shortcut in other apps."})"},
      {Hotkey{NumLock, 0, 0},
       R"({"text":"NumLock","label":"NumLock","verdict":"reject","reason":"NumLock switches a mode on and off and cannot be held: pick another key."})"},
      {Hotkey{KeyD, 0, 0},
       R"({"text":"KeyD","label":"D","verdict":"confirm","reason":"D will stop typing in other apps while Lumen Quokkas runs."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_captured_payload(c.key, UiLang::En, english), c.json);
}

TEST(HotkeyCapture, SetCommandCheck) {
  // Text that does not parse fails before any verdict, with a fixed message; the next two parse
  // and fail with the verdict's reason.
  EXPECT_EQ(hotkey_for_set("Ctrl+Foo", UiLang::En, english).error().message, "unknown key");
  EXPECT_EQ(hotkey_for_set("Escape", UiLang::En, english).error().message,
            "Esc cancels a dictation, it cannot be the dictation key.");
  EXPECT_EQ(hotkey_for_set("Ctrl+Shift+KeyV", UiLang::En, english).error().message,
            "Ctrl+Shift+V is how the text is pasted: pick another key.");
  auto ok = hotkey_for_set("Ctrl+KeyC", UiLang::En, english);
  // ASSERT leaves the test here on failure, so *ok below is not read without a value.
  ASSERT_TRUE(ok) << "a key that needs confirmation is saved once the page sends it";
  EXPECT_EQ(hotkey_to_string(*ok), "Ctrl+KeyC");
}

TEST(HotkeyCapture, PlaceholderFilledEverywhere) {
  EXPECT_EQ(fill_key_placeholder("{key} and {key}!", "F9"), "F9 and F9!");
  EXPECT_EQ(fill_key_placeholder("no placeholder", "F9"), "no placeholder");
  // The search has to go on after the inserted label; starting over from the beginning would find
  // {key} again and never finish.
  EXPECT_EQ(fill_key_placeholder("{key}", "{key}"), "{key}") << "a label is not expanded again";
}
