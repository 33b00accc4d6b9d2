/*
 * Gathers key events into a new dictation key and judges whether a key suits that role.
 * capture_press collects modifiers in a CaptureState until an ordinary key completes the chord,
 * and capture_release settles the case where modifiers alone were pressed. Neither clears the
 * state once it answers Captured or Ended, so the caller has to begin the next capture with a
 * fresh one. validate_hotkey does not depend on that state.
 */
#include "core/hotkey/capture.h"

#include <algorithm>

namespace talvex {
namespace {

bool contains_key(const std::vector<KeyId>& v, Key key) {
  return std::any_of(v.begin(), v.end(), [&](const KeyId& k) { return k.key == key; });
}

}  // namespace

CaptureOutcome capture_press(CaptureState& st, Key key, std::uint32_t code) {
  std::uint32_t own_code = key == Key::Unknown ? code : 0;
  if (is_modifier_key(key)) {
    if (!contains_key(st.held, key)) {
      st.held.push_back({key, own_code});
      // order keeps a modifier after its release, while held loses it, so that the last release
      // can still choose among those pressed.
      st.order.push_back({key, own_code});
    }
    return {};
  }
  if (key == Key::Escape) return {CaptureOutcome::Ended, {}};
  if (key == Key::Unknown && code == kIgnoredKeycode) return {};
  // Modifiers already down when the capture started are not in held and do not count.
  ModifierSet mods = 0;
  // The dereference relies on held taking in modifier keys alone, which the branch above ensures.
  for (const auto& k : st.held) mods |= modifier_bit(*modifier_of_key(k.key));
  return {CaptureOutcome::Captured, Hotkey{key, own_code, mods}};
}

CaptureOutcome capture_release(CaptureState& st, Key key, std::uint32_t) {
  if (!is_modifier_key(key) || !contains_key(st.held, key)) return {};
  std::erase_if(st.held, [&](const KeyId& k) { return k.key == key; });
  // Ctrl down, Shift down, Shift up leaves Ctrl in held and the capture goes on; Ctrl up then
  // yields Shift, the last in order, with no modifiers.
  if (!st.held.empty()) return {};
  // Modifiers alone: AltGr wins (the default key), else the one pressed last.
  KeyId chosen = contains_key(st.order, Key::AltGr) ? KeyId{Key::AltGr, 0} : st.order.back();
  return {CaptureOutcome::Captured, Hotkey{chosen.key, chosen.code, 0}};
}

std::string_view verdict_name(HotkeyVerdict::Kind k) {
  switch (k) {
    case HotkeyVerdict::Ok: return "ok";
    case HotkeyVerdict::Confirm: return "confirm";
    case HotkeyVerdict::Reject: return "reject";
  }
  return "ok";
}

HotkeyVerdict validate_hotkey(const Hotkey& hk) {
  const Key k = hk.key;
  const bool ctrl = has_modifier(hk.mods, Modifier::Ctrl), alt = has_modifier(hk.mods, Modifier::Alt),
             shift = has_modifier(hk.mods, Modifier::Shift), meta = has_modifier(hk.mods, Modifier::Meta);
  auto any_of = [k](std::initializer_list<Key> keys) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  using enum Key;
  if (k == Escape) return {HotkeyVerdict::Reject, kKeyRejectEsc};
  if (any_of({CapsLock, ScrollLock, NumLock}) || (k == Unknown && hk.code == kIgnoredKeycode))
    return {HotkeyVerdict::Reject, kKeyRejectToggle};
  if (ctrl && alt && any_of({Backspace, Delete, KpDelete, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12}))
    return {HotkeyVerdict::Reject, kKeyRejectSystem};
  if (alt && !ctrl && any_of({F4, Tab})) return {HotkeyVerdict::Reject, kKeyRejectSystem};
  if (meta && any_of({Space, Tab, KeyE, KeyR, KeyD, KeyL})) return {HotkeyVerdict::Reject, kKeyRejectSystem};
  // Shift is left out of the test, so Ctrl+Shift+V is rejected like Ctrl+V.
  if (k == KeyV && ctrl && !alt && !meta) return {HotkeyVerdict::Reject, kKeyRejectPaste};
  // Shift alone does not take a typing key out of this rule.
  if (!ctrl && !alt && !meta && is_typing_key(k)) return {HotkeyVerdict::Confirm, kKeyConfirmTypes};
  if (ctrl && !alt && !shift && !meta && any_of({KeyA, KeyZ, KeyX, KeyC}))
    return {HotkeyVerdict::Confirm, kKeyConfirmShortcut};
  return {};
}

std::string fill_key_placeholder(std::string_view text, std::string_view label) {
  static constexpr std::string_view kPlaceholder = "{key}";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(kPlaceholder, pos);
    out.append(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    out.append(label);
    // The search resumes in text after the placeholder, so a "{key}" inside label is copied as it
    // is and not filled again.
    pos = at + kPlaceholder.size();
  }
  return out;
}

}  // namespace talvex
