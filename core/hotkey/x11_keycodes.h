#pragma once
// X keycodes of the dictation keys, modifier masks and the test of a key map, without any X
// header: the same tables serve the listener, the grab and the key-state queries.
#include <array>
#include <cstdint>
#include <optional>

#include "core/hotkey/hotkey_model.h"

namespace talvex {

// The 32 bytes of a QueryKeymap reply: keycode k is down when bit k % 8 of byte k / 8 is set.
using KeyMap = std::array<std::uint8_t, 32>;

constexpr bool keymap_is_down(const KeyMap& km, std::uint8_t keycode) {
  return (km[keycode / 8] >> (keycode % 8)) & 1u;
}

// The key's Linux input code plus 8. Function has none; Unknown gives its own code below 256.
std::optional<std::uint8_t> x11_keycode(Key key, std::uint32_t code = 0);

// A key as the listener reports it: keycodes 9..133 by name, every other one as Unknown with its
// keycode. The code is 0 for named keys.
struct ListenerKey {
  Key key;
  std::uint32_t code;
};
ListenerKey key_from_x11_keycode(std::uint32_t keycode);

// X core masks.
inline constexpr std::uint16_t kShiftMask = 1, kLockMask = 2, kControlMask = 4, kMod1Mask = 8, kMod2Mask = 16,
                               kMod4Mask = 64, kAnyModifier = 0x8000;

// Shift -> ShiftMask, Ctrl -> ControlMask, Alt -> Mod1Mask, Meta -> Mod4Mask.
std::uint16_t x11_modifier_mask(ModifierSet mods);

// The four grab masks: the key's own, and with Caps Lock and Num Lock on in every combination.
std::array<std::uint16_t, 4> x11_grab_masks(ModifierSet mods);

enum class HeldState { NotHeld, Held, Unsure };

// Whether the key map shows the dictation key and each of its modifiers down. Unsure when a key
// has no keycode to look at.
HeldState keymap_holds_hotkey(const Hotkey& hk, const KeyMap& km);

}  // namespace talvex
