#pragma once
// The dictation key: one key of the global listener's key set with an exact set of modifiers, its
// stored text form ("Ctrl+Shift+KeyD"), the parser of that text and the label shown to the user.
// Everything here is a pure function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/setting_values.h"

namespace talvex {

// The listener's key set in its enumeration order; the names are the stored names. Unknown is a key
// the listener has no name for and travels with its X keycode.
enum class Key : std::uint8_t {
  Alt, AltGr, Backspace, CapsLock, ControlLeft, ControlRight, Delete, DownArrow, End, Escape,
  F1, F10, F11, F12, F2, F3, F4, F5, F6, F7, F8, F9,
  Home, LeftArrow, MetaLeft, MetaRight, PageDown, PageUp, Return, RightArrow, ShiftLeft, ShiftRight,
  Space, Tab, UpArrow, PrintScreen, ScrollLock, Pause, NumLock, BackQuote,
  Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Minus, Equal,
  KeyQ, KeyW, KeyE, KeyR, KeyT, KeyY, KeyU, KeyI, KeyO, KeyP, LeftBracket, RightBracket,
  KeyA, KeyS, KeyD, KeyF, KeyG, KeyH, KeyJ, KeyK, KeyL, SemiColon, Quote, BackSlash, IntlBackslash,
  KeyZ, KeyX, KeyC, KeyV, KeyB, KeyN, KeyM, Comma, Dot, Slash,
  Insert, KpReturn, KpMinus, KpPlus, KpMultiply, KpDivide,
  Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9, KpDelete, Function,
  Unknown,
};

inline constexpr std::size_t kNamedKeyCount = 105;

// Every named key, in key-set order (Unknown excluded).
const std::array<Key, kNamedKeyCount>& named_keys();

enum class Modifier : std::uint8_t { Ctrl = 0, Alt = 1, Shift = 2, Meta = 3 };

// Bits 0..3 are Ctrl, Alt, Shift, Meta; the other bits are always 0.
using ModifierSet = std::uint8_t;
constexpr ModifierSet modifier_bit(Modifier m) { return static_cast<ModifierSet>(1u << static_cast<unsigned>(m)); }
constexpr bool has_modifier(ModifierSet set, Modifier m) { return (set & modifier_bit(m)) != 0; }

struct Hotkey {
  Key key = Key::AltGr;
  std::uint32_t code = 0;  // X keycode when key is Unknown, 0 otherwise
  ModifierSet mods = 0;

  // AltGr alone.
  static constexpr Hotkey default_key() { return Hotkey{}; }

  // The code only counts for Unknown.
  friend constexpr bool operator==(const Hotkey& a, const Hotkey& b) {
    return a.key == b.key && a.mods == b.mods && (a.key != Key::Unknown || a.code == b.code);
  }
};

// The stored name: "KeyA", "AltGr", or "Unknown(135)" for Unknown with its code.
std::string key_name(Key key, std::uint32_t code = 0);
// The named key with exactly this name (Unknown(...) is not a name; see parse_hotkey).
std::optional<Key> key_from_name(std::string_view name);

// The modifier a modifier key gives (Alt and AltGr give Alt); none for other keys.
std::optional<Modifier> modifier_of_key(Key key);
inline bool is_modifier_key(Key key) { return modifier_of_key(key).has_value(); }

// Exact, case-sensitive words: Ctrl/Control/ControlLeft/ControlRight, Alt/AltGr/AltLeft/AltRight,
// Shift/ShiftLeft/ShiftRight, Meta/MetaLeft/MetaRight/Super/Win/Cmd.
std::optional<Modifier> parse_modifier(std::string_view word);

// Modifier words in the order Ctrl, Alt, Shift, Meta, then the key name, joined by "+".
std::string hotkey_to_string(const Hotkey& hk);
// The inverse of hotkey_to_string, lenient in the modifier words; none for an invalid text.
// A modifier key always comes out alone ("Ctrl+AltGr" is AltGr).
std::optional<Hotkey> parse_hotkey(std::string_view text);

// The label shown in the window, the tray and messages, in Russian for UiLang::Ru and in English
// otherwise ("system" is resolved before).
std::string hotkey_label(const Hotkey& hk, UiLang lang);

// Whether the key types text in other applications.
bool is_typing_key(Key key);

}  // namespace talvex
