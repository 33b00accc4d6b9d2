/*
 * Turns single key presses and releases into dictation gestures, using a MatchState the caller
 * passes to both functions. A press records held modifiers and marks the gesture active; the
 * release relies on both to decide when it ends. Other keys are reported only while a gesture is
 * active, but Escape is reported regardless.
 */
#include "core/hotkey/matcher.h"

#include <algorithm>

namespace talvex {
namespace {

bool is_hotkey_key(const Hotkey& hk, Key key, std::uint32_t code) {
  return key == hk.key && (key != Key::Unknown || code == hk.code);
}

ModifierSet held_modifiers(const MatchState& st) {
  ModifierSet mods = 0;
  for (const auto& k : st.held)
    if (auto m = modifier_of_key(k.key)) mods |= modifier_bit(*m);
  return mods;
}

}  // namespace

std::optional<HotkeyEvent> hotkey_press(MatchState& st, const Hotkey& hk, Key key, std::uint32_t code) {
  if (auto mod = modifier_of_key(key)) {
    // Auto-repeat must not add a key twice; each side of a modifier has its own entry.
    if (std::none_of(st.held.begin(), st.held.end(), [&](const KeyId& k) { return k.key == key; }))
      st.held.push_back({key, code});
    // Modifier presses are gestures only for a lone-modifier dictation key.
    if (hk.mods != 0 || !is_modifier_key(hk.key)) return std::nullopt;
    if (key == hk.key) {
      st.active = true;
      return HotkeyEvent::Press;
    }
    // With AltGr as the dictation key, ControlLeft does not count as another key, even during a
    // gesture.
    if (hk.key == Key::AltGr && key == Key::ControlLeft) return std::nullopt;
    return st.active ? std::optional(HotkeyEvent::OtherKey) : std::nullopt;
  }
  if (key == Key::Escape) {
    if (st.esc_down) return std::nullopt;  // auto-repeat
    st.esc_down = true;
    return HotkeyEvent::Esc;
  }
  if (key == Key::Unknown && code == kIgnoredKeycode) return std::nullopt;
  if (!is_hotkey_key(hk, key, code)) return st.active ? std::optional(HotkeyEvent::OtherKey) : std::nullopt;
  // The match is exact: a key set with Ctrl does not fire while Ctrl and Shift are held.
  if (held_modifiers(st) != hk.mods) return std::nullopt;
  st.active = true;
  return HotkeyEvent::Press;
}

std::optional<HotkeyEvent> hotkey_release(MatchState& st, const Hotkey& hk, Key key, std::uint32_t code) {
  if (auto mod = modifier_of_key(key)) {
    std::erase_if(st.held, [&](const KeyId& k) { return k.key == key; });
    if (!st.active) return std::nullopt;
    if (is_lone_modifier(hk)) {
      // The other side of the same modifier does not end the gesture.
      if (key != hk.key) return std::nullopt;
      st.active = false;
      return HotkeyEvent::Release;
    }
    if (!has_modifier(hk.mods, *mod)) return std::nullopt;
    // The key was erased above, so the bit remains only if the other side is still held. With both
    // Ctrl keys down, the gesture ends when the second is released.
    if (held_modifiers(st) & modifier_bit(*mod)) return std::nullopt;
    st.active = false;
    return HotkeyEvent::Release;
  }
  if (key == Key::Escape) {
    st.esc_down = false;
    return std::nullopt;
  }
  if (!is_hotkey_key(hk, key, code) || !st.active) return std::nullopt;
  st.active = false;
  return HotkeyEvent::Release;
}

}  // namespace talvex
