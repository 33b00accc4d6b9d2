/*
 * Checks the two tables between named keys and X11 keycodes, the modifier masks for key grabs, and
 * the answer to whether a snapshot of the keyboard shows a hotkey held. The first test fixes
 * keycodes by number and the second feeds the results of x11_keycode back through
 * key_from_x11_keycode, so an in-range entry changed in one table alone shows up. The last test
 * builds its snapshots with keymap_with from the same keycodes.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "core/hotkey/x11_keycodes.h"

using namespace talvex;

namespace {

// One bit per keycode, at byte k / 8 and bit k % 8: 38 sets bit 6 of byte 4. Keycodes not listed
// stay 0, which means up.
KeyMap keymap_with(std::initializer_list<int> down) {
  KeyMap km{};
  for (int k : down) km[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
  return km;
}

Hotkey hk(Key k, ModifierSet mods = 0, std::uint32_t code = 0) { return Hotkey{k, code, mods}; }
constexpr ModifierSet kCtrl = 1, kAlt = 2, kShift = 4, kMeta = 8;

}  // namespace

TEST(HotkeyKeys, KeycodeTableRows) {
  struct Row {
    Key key;
    int code;
  };
  for (auto [key, code] : std::initializer_list<Row>{
           {Key::Escape, 9},        {Key::Num1, 10},         {Key::Num0, 19},        {Key::Backspace, 22},
           {Key::Tab, 23},          {Key::Return, 36},       {Key::KeyA, 38},        {Key::KeyD, 40},
           {Key::Space, 65},        {Key::KpReturn, 104},    {Key::IntlBackslash, 94}, {Key::Alt, 64},
           {Key::AltGr, 108},       {Key::ControlLeft, 37},  {Key::ControlRight, 105}, {Key::ShiftLeft, 50},
           {Key::ShiftRight, 62},   {Key::MetaLeft, 133},    {Key::MetaRight, 134},  {Key::CapsLock, 66},
           {Key::F1, 67},           {Key::F9, 75},           {Key::F10, 76},         {Key::F11, 95},
           {Key::F12, 96},          {Key::PrintScreen, 107}, {Key::Pause, 127},      {Key::Insert, 118},
           {Key::Delete, 119},      {Key::KpMultiply, 63},   {Key::KpDivide, 106},   {Key::KpDelete, 91},
           {Key::Quote, 48},        {Key::BackQuote, 49},    {Key::LeftBracket, 34}, {Key::UpArrow, 111},
           {Key::DownArrow, 116},   {Key::LeftArrow, 113},   {Key::RightArrow, 114}}) {
    EXPECT_EQ(x11_keycode(key), code) << key_name(key);
  }
  // An Unknown key uses its own code as the keycode, as long as it fits the X11 maximum of 255.
  EXPECT_FALSE(x11_keycode(Key::Function));
  EXPECT_EQ(x11_keycode(Key::Unknown, 255), 255);
  EXPECT_FALSE(x11_keycode(Key::Unknown, 256));
}

TEST(HotkeyKeys, ListenerNamesKeycodes9To133Only) {
  // Every named key with a keycode in range maps back to itself, so the two tables agree.
  for (Key k : named_keys()) {
    auto kc = x11_keycode(k);
    // MetaRight has keycode 134, so it is skipped here and comes back as Unknown below.
    if (!kc || *kc > 133) continue;
    auto back = key_from_x11_keycode(*kc);
    EXPECT_EQ(back.key, k) << key_name(k);
    EXPECT_EQ(back.code, 0u);
  }
  for (std::uint32_t kc : {8u, 134u, 135u, 232u, 300u}) {
    auto back = key_from_x11_keycode(kc);
    EXPECT_EQ(back.key, Key::Unknown) << kc;
    EXPECT_EQ(back.code, kc);
  }
  EXPECT_EQ(key_from_x11_keycode(120).key, Key::Unknown) << "a keycode in range without a name";
}

TEST(HotkeyKeys, GrabMasks) {
  using M = std::array<std::uint16_t, 4>;
  // The base mask is joined with each on/off choice of bits 2 and 16, because an X grab matches
  // the modifier state exactly: 5 gives 5, 5+2, 5+16 and 5+18.
  EXPECT_EQ(x11_grab_masks(0), (M{0, 2, 16, 18}));
  EXPECT_EQ(x11_grab_masks(kCtrl | kShift), (M{5, 7, 21, 23}));
  EXPECT_EQ(x11_modifier_mask(kMeta), 64);
  EXPECT_EQ(x11_modifier_mask(kAlt), 8);
}

TEST(HotkeyKeys, KeymapHoldsHotkey) {
  struct Case {
    const char* name;
    Hotkey key;
    std::initializer_list<int> down;
    HeldState want;
  };
  // A required modifier that is up settles the answer as NotHeld, even for a key without a
  // keycode. Unsure is left for a key that cannot be looked up while its modifiers fit. Either
  // side counts, so 105 serves as Ctrl as well as 37.
  const Case cases[] = {
      {"Ctrl+A with right Ctrl and A down", hk(Key::KeyA, kCtrl), {105, 38}, HeldState::Held},
      {"Ctrl+A with only A down", hk(Key::KeyA, kCtrl), {38}, HeldState::NotHeld},
      {"Ctrl+A with A up", hk(Key::KeyA, kCtrl), {37}, HeldState::NotHeld},
      {"Ctrl+Shift+D all down", hk(Key::KeyD, kCtrl | kShift), {37, 62, 40}, HeldState::Held},
      {"Ctrl+Shift+D, Shift up", hk(Key::KeyD, kCtrl | kShift), {37, 40}, HeldState::NotHeld},
      {"lone AltGr down", hk(Key::AltGr), {108}, HeldState::Held},
      {"lone AltGr up, left Alt down", hk(Key::AltGr), {64}, HeldState::NotHeld},
      {"Unknown 300 has no keycode", hk(Key::Unknown, 0, 300), {}, HeldState::Unsure},
      {"Function with Ctrl down", hk(Key::Function, kCtrl), {37}, HeldState::Unsure},
      {"Function with Ctrl up", hk(Key::Function, kCtrl), {}, HeldState::NotHeld},
  };
  for (const auto& c : cases) EXPECT_EQ(keymap_holds_hotkey(c.key, keymap_with(c.down)), c.want) << c.name;
}
