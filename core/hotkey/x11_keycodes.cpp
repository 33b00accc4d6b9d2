/*
 * Converts keys to X keycodes and back, modifiers to X masks, and tests a key map for the
 * dictation key. One switch of Linux codes feeds both directions: x11_keycode adds 8 to its value,
 * and a table built from the same switch at compile time answers key_from_x11_keycode.
 * keymap_holds_hotkey sends the key and both sides of each modifier through x11_keycode before it
 * looks at the map. There is no changing state, so calls may come in any order.
 */
#include "core/hotkey/x11_keycodes.h"

#include <utility>

namespace talvex {
namespace {

// Linux input-event codes (KEY_*) of the named keys; 0 for Function, which has none.
constexpr std::uint8_t linux_code(Key k) {
  switch (k) {
    case Key::Escape: return 1;
    case Key::Num1: return 2;
    case Key::Num2: return 3;
    case Key::Num3: return 4;
    case Key::Num4: return 5;
    case Key::Num5: return 6;
    case Key::Num6: return 7;
    case Key::Num7: return 8;
    case Key::Num8: return 9;
    case Key::Num9: return 10;
    case Key::Num0: return 11;
    case Key::Minus: return 12;
    case Key::Equal: return 13;
    case Key::Backspace: return 14;
    case Key::Tab: return 15;
    case Key::KeyQ: return 16;
    case Key::KeyW: return 17;
    case Key::KeyE: return 18;
    case Key::KeyR: return 19;
    case Key::KeyT: return 20;
    case Key::KeyY: return 21;
    case Key::KeyU: return 22;
    case Key::KeyI: return 23;
    case Key::KeyO: return 24;
    case Key::KeyP: return 25;
    case Key::LeftBracket: return 26;
    case Key::RightBracket: return 27;
    case Key::Return: return 28;
    case Key::ControlLeft: return 29;
    case Key::KeyA: return 30;
    case Key::KeyS: return 31;
    case Key::KeyD: return 32;
    case Key::KeyF: return 33;
    case Key::KeyG: return 34;
    case Key::KeyH: return 35;
    case Key::KeyJ: return 36;
    case Key::KeyK: return 37;
    case Key::KeyL: return 38;
    case Key::SemiColon: return 39;
    case Key::Quote: return 40;
    case Key::BackQuote: return 41;
    case Key::ShiftLeft: return 42;
    case Key::BackSlash: return 43;
    case Key::KeyZ: return 44;
    case Key::KeyX: return 45;
    case Key::KeyC: return 46;
    case Key::KeyV: return 47;
    case Key::KeyB: return 48;
    case Key::KeyN: return 49;
    case Key::KeyM: return 50;
    case Key::Comma: return 51;
    case Key::Dot: return 52;
    case Key::Slash: return 53;
    case Key::ShiftRight: return 54;
    case Key::KpMultiply: return 55;
    case Key::Alt: return 56;
    case Key::Space: return 57;
    case Key::CapsLock: return 58;
    case Key::F1: return 59;
    case Key::F2: return 60;
    case Key::F3: return 61;
    case Key::F4: return 62;
    case Key::F5: return 63;
    case Key::F6: return 64;
    case Key::F7: return 65;
    case Key::F8: return 66;
    case Key::F9: return 67;
    case Key::F10: return 68;
    case Key::NumLock: return 69;
    case Key::ScrollLock: return 70;
    case Key::Kp7: return 71;
    case Key::Kp8: return 72;
    case Key::Kp9: return 73;
    case Key::KpMinus: return 74;
    case Key::Kp4: return 75;
    case Key::Kp5: return 76;
    case Key::Kp6: return 77;
    case Key::KpPlus: return 78;
    case Key::Kp1: return 79;
    case Key::Kp2: return 80;
    case Key::Kp3: return 81;
    case Key::Kp0: return 82;
    case Key::KpDelete: return 83;
    case Key::IntlBackslash: return 86;
    case Key::F11: return 87;
    case Key::F12: return 88;
    case Key::KpReturn: return 96;
    case Key::ControlRight: return 97;
    case Key::KpDivide: return 98;
    case Key::PrintScreen: return 99;
    case Key::AltGr: return 100;
    case Key::Home: return 102;
    case Key::UpArrow: return 103;
    case Key::PageUp: return 104;
    case Key::LeftArrow: return 105;
    case Key::RightArrow: return 106;
    case Key::End: return 107;
    case Key::DownArrow: return 108;
    case Key::PageDown: return 109;
    case Key::Insert: return 110;
    case Key::Delete: return 111;
    case Key::Pause: return 119;
    case Key::MetaLeft: return 125;
    case Key::MetaRight: return 126;
    // 0 can stand for "no code" because no named key above uses it; callers must test for it
    // before they add 8.
    case Key::Function:
    case Key::Unknown:
      return 0;
  }
  return 0;
}

// Keycodes 9..133 back to their keys; the listener names no key outside that range.
constexpr std::uint8_t kFirstNamed = 9, kLastNamed = 133;
// Indexed by keycode, with 256 slots because a keycode is one byte. An empty slot means that the
// listener has no name for that keycode.
struct ReverseTable {
  std::array<std::optional<Key>, 256> keys{};
  constexpr ReverseTable() {
    // Takes the enum values as consecutive from 0 and stops at Function. A key declared after
    // Function would get no slot here, though x11_keycode could still convert it.
    for (unsigned i = 0; i <= static_cast<unsigned>(Key::Function); ++i) {
      auto k = static_cast<Key>(i);
      unsigned lc = linux_code(k);
      if (lc == 0) continue;
      unsigned x = lc + 8;
      // MetaLeft is 125 + 8 = 133 and is kept; MetaRight is 126 + 8 = 134 and is left out, so it
      // comes back as Unknown with code 134.
      if (x >= kFirstNamed && x <= kLastNamed) keys[x] = k;
    }
  }
};
constexpr ReverseTable kReverse;

}  // namespace

std::optional<std::uint8_t> x11_keycode(Key key, std::uint32_t code) {
  if (key == Key::Unknown) {
    // The key map has 256 bits, so 255 is the last code that can be looked up; 256 would wrap to 0
    // in the cast.
    if (code < 256) return static_cast<std::uint8_t>(code);
    return std::nullopt;
  }
  auto lc = linux_code(key);
  // Without this test Function would pass for keycode 8.
  if (lc == 0) return std::nullopt;
  return static_cast<std::uint8_t>(lc + 8);
}

ListenerKey key_from_x11_keycode(std::uint32_t keycode) {
  // The size test comes first because keycode is a full 32-bit number. For keycodes below 256,
  // passing the result to x11_keycode gives the same keycode again.
  if (keycode < kReverse.keys.size() && kReverse.keys[keycode]) return {*kReverse.keys[keycode], 0};
  return {Key::Unknown, keycode};
}

// Left and right sides share one bit. Ctrl with Shift gives 4 | 1 = 5.
std::uint16_t x11_modifier_mask(ModifierSet mods) {
  std::uint16_t m = 0;
  if (has_modifier(mods, Modifier::Shift)) m |= kShiftMask;
  if (has_modifier(mods, Modifier::Ctrl)) m |= kControlMask;
  if (has_modifier(mods, Modifier::Alt)) m |= kMod1Mask;
  if (has_modifier(mods, Modifier::Meta)) m |= kMod4Mask;
  return m;
}

// X matches a grab against the exact modifier state, so a lock that is on would hide the key from
// a grab without its bit. For Ctrl the masks are 4, 6, 20 and 22.
std::array<std::uint16_t, 4> x11_grab_masks(ModifierSet mods) {
  auto m = x11_modifier_mask(mods);
  return {m, static_cast<std::uint16_t>(m | kLockMask), static_cast<std::uint16_t>(m | kMod2Mask),
          static_cast<std::uint16_t>(m | kLockMask | kMod2Mask)};
}

// NotHeld wins over Unsure: one key that can be looked up and is up settles the answer, whatever
// else is unknown.
HeldState keymap_holds_hotkey(const Hotkey& hk, const KeyMap& km) {
  bool uncertain = false;
  if (auto kc = x11_keycode(hk.key, hk.code)) {
    if (!keymap_is_down(km, *kc)) return HeldState::NotHeld;
  } else {
    // The loop still runs, since a modifier that is up can turn this into NotHeld.
    uncertain = true;
  }
  // Either side satisfies a modifier, and AltGr counts as the right side of Alt. All eight keys
  // have codes in linux_code, so with this table Unsure can come only from the main key.
  static constexpr std::pair<Modifier, std::pair<Key, Key>> kSides[] = {
      {Modifier::Ctrl, {Key::ControlLeft, Key::ControlRight}},
      {Modifier::Alt, {Key::Alt, Key::AltGr}},
      {Modifier::Shift, {Key::ShiftLeft, Key::ShiftRight}},
      {Modifier::Meta, {Key::MetaLeft, Key::MetaRight}},
  };
  // A lone modifier has no modifiers to look at, so the loop below does nothing for it.
  for (const auto& [mod, sides] : kSides) {
    if (!has_modifier(hk.mods, mod)) continue;
    auto left = x11_keycode(sides.first), right = x11_keycode(sides.second);
    bool left_down = left && keymap_is_down(km, *left), right_down = right && keymap_is_down(km, *right);
    if (left_down || right_down) continue;
    // Up on both sides is certain only when both could be looked up; a side without a keycode
    // might be the one held.
    if (left && right) return HeldState::NotHeld;
    uncertain = true;
  }
  return uncertain ? HeldState::Unsure : HeldState::Held;
}

}  // namespace talvex
