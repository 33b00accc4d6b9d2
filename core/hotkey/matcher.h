#pragma once
// Compares the desktop's key presses and releases with the dictation key and yields gestures.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/hotkey/hotkey_event.h"
#include "core/hotkey/hotkey_model.h"

namespace talvex {

// A key as the listener reports it: the code counts only for Unknown.
struct KeyId {
  Key key;
  std::uint32_t code = 0;
  friend bool operator==(const KeyId&, const KeyId&) = default;
};

struct MatchState {
  std::vector<KeyId> held;  // modifier keys down, in press order, no key twice
  bool active = false;      // a Press was sent and its Release not yet
  bool esc_down = false;    // Escape is down and its Esc was sent

  void reset() {
    held.clear();
    active = false;
    esc_down = false;
  }
};

// Some layouts send a ControlLeft press along with AltGr; and keycode 232 is a brightness key that
// fires on its own (laptops): neither counts as another key.
inline constexpr std::uint32_t kIgnoredKeycode = 232;

std::optional<HotkeyEvent> hotkey_press(MatchState& st, const Hotkey& hk, Key key, std::uint32_t code);
std::optional<HotkeyEvent> hotkey_release(MatchState& st, const Hotkey& hk, Key key, std::uint32_t code);

// The dictation key is a modifier key with no modifiers.
inline bool is_lone_modifier(const Hotkey& hk) { return hk.mods == 0 && is_modifier_key(hk.key); }

}  // namespace talvex
