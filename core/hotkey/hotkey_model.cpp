/*
 * Converts a dictation key between the Hotkey value, its stored text and the label shown to the
 * user, and sorts keys into modifiers and typing keys. Names come from one table indexed by the
 * Key value and modifier words from arrays indexed by the Modifier value, so the order of both
 * enums is part of the logic. Text from hotkey_to_string is read back by parse_hotkey, while
 * labels are for display and are not read back here.
 */
#include "core/hotkey/hotkey_model.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace talvex {
namespace {

// Entry i must be the name of the Key with value i, so a new key goes at the same position in both
// lists. F10 to F12 stand before F2 in both. The names are also the stored format: renaming one
// makes settings saved with the old name fail to parse.
constexpr std::array<std::string_view, kNamedKeyCount> kKeyNames{
    "Alt", "AltGr", "Backspace", "CapsLock", "ControlLeft", "ControlRight", "Delete", "DownArrow", "End", "Escape",
    "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "MetaLeft", "MetaRight", "PageDown", "PageUp", "Return", "RightArrow", "ShiftLeft",
    "ShiftRight", "Space", "Tab", "UpArrow", "PrintScreen", "ScrollLock", "Pause", "NumLock", "BackQuote",
    "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8", "Num9", "Num0", "Minus", "Equal",
    "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP", "LeftBracket", "RightBracket",
    "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "SemiColon", "Quote", "BackSlash",
    "IntlBackslash", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Dot", "Slash",
    "Insert", "KpReturn", "KpMinus", "KpPlus", "KpMultiply", "KpDivide",
    "Kp0", "Kp1", "Kp2", "Kp3", "Kp4", "Kp5", "Kp6", "Kp7", "Kp8", "Kp9", "KpDelete", "Function",
};
// Catches a count that no longer fits the enum, but not two entries in swapped order.
static_assert(static_cast<std::size_t>(Key::Unknown) == kNamedKeyCount);

// The three arrays run in parallel by Modifier value. Stored words and labels differ only for
// Meta, which is shown as Super.
constexpr std::array<std::string_view, 4> kModifierWords{"Ctrl", "Alt", "Shift", "Meta"};
constexpr std::array<std::string_view, 4> kModifierLabels{"Ctrl", "Alt", "Shift", "Super"};
constexpr std::array<Modifier, 4> kModifiers{Modifier::Ctrl, Modifier::Alt, Modifier::Shift, Modifier::Meta};

constexpr std::string_view kUnknownPrefix = "Unknown(";

// Letters are not one run in the enum, as brackets and punctuation stand between the keyboard
// rows, so a range test like the digit ones below would accept wrong keys.
bool is_letter_key(Key k) {
  switch (k) {
    case Key::KeyA: case Key::KeyB: case Key::KeyC: case Key::KeyD: case Key::KeyE: case Key::KeyF:
    case Key::KeyG: case Key::KeyH: case Key::KeyI: case Key::KeyJ: case Key::KeyK: case Key::KeyL:
    case Key::KeyM: case Key::KeyN: case Key::KeyO: case Key::KeyP: case Key::KeyQ: case Key::KeyR:
    case Key::KeyS: case Key::KeyT: case Key::KeyU: case Key::KeyV: case Key::KeyW: case Key::KeyX:
    case Key::KeyY: case Key::KeyZ:
      return true;
    default:
      return false;
  }
}

// Digit of Num0..Num9 or Kp0..Kp9 from the stored name's last character.
char digit_of(Key k) { return kKeyNames[static_cast<std::size_t>(k)].back(); }

// Num0 follows Num9 in the enum, so the range from Num1 to Num0 covers all ten digits.
bool is_main_digit(Key k) { return k >= Key::Num1 && k <= Key::Num0; }
bool is_keypad_digit(Key k) { return k >= Key::Kp0 && k <= Key::Kp9; }

// Letters and digits take the last character of their stored name: KeyD gives "D", Num7 gives "7"
// and Kp7 gives "Num 7". Only Space, unknown keys and the side of a modifier are translated.
std::string key_label(Key key, std::uint32_t code, bool ru) {
  if (is_letter_key(key)) return std::string(1, kKeyNames[static_cast<std::size_t>(key)].back());
  if (is_main_digit(key)) return std::string(1, digit_of(key));
  if (is_keypad_digit(key)) return std::string("Num ") + digit_of(key);
  switch (key) {
    case Key::Return: return "Enter";
    case Key::Space: return ru ? "Пробел" : "Space";
    case Key::PageUp: return "Page Up";
    case Key::PageDown: return "Page Down";
    case Key::PrintScreen: return "Print Screen";
    case Key::UpArrow: return "\u2191";
    case Key::DownArrow: return "\u2193";
    case Key::LeftArrow: return "\u2190";
    case Key::RightArrow: return "\u2192";
    case Key::BackQuote: return "`";
    case Key::Minus: return "-";
    case Key::Equal: return "=";
    case Key::LeftBracket: return "[";
    case Key::RightBracket: return "]";
    case Key::SemiColon: return ";";
    case Key::Quote: return "'";
    case Key::Comma: return ",";
    case Key::Dot: return ".";
    case Key::Slash: return "/";
    case Key::BackSlash:
    case Key::IntlBackslash: return "\\";
    case Key::KpReturn: return "Num Enter";
    case Key::KpMinus: return "Num -";
    case Key::KpPlus: return "Num +";
    case Key::KpMultiply: return "Num *";
    case Key::KpDivide: return "Num /";
    case Key::KpDelete: return "Num Del";
    case Key::Function: return "Fn";
    case Key::Unknown: {
      // A 32-bit code needs at most "0x", eight digits and the terminator, 11 of the 16 bytes.
      // Code 135 is shown as 0x87, although the stored text has it in decimal.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code));
      return std::string(ru ? "Клавиша " : "Key ") + hex;
    }
    // modifier_of_key has a value for the eight modifier keys handled here and below, which the
    // dereference relies on. AltGr, for instance, becomes "Right Alt".
    case Key::Alt:
    case Key::ControlLeft:
    case Key::ShiftLeft:
    case Key::MetaLeft:
      return std::string(ru ? "левый " : "Left ") +
             std::string(kModifierLabels[static_cast<std::size_t>(*modifier_of_key(key))]);
    case Key::AltGr:
    case Key::ControlRight:
    case Key::ShiftRight:
    case Key::MetaRight:
      return std::string(ru ? "правый " : "Right ") +
             std::string(kModifierLabels[static_cast<std::size_t>(*modifier_of_key(key))]);
    default:
      // F1..F12, CapsLock, NumLock, ScrollLock, Escape, Backspace, Delete, End, Home, Tab, Pause,
      // Insert: the stored name is the label.
      return std::string(kKeyNames[static_cast<std::size_t>(key)]);
  }
}

}  // namespace

const std::array<Key, kNamedKeyCount>& named_keys() {
  // Filled once on first use; the cast works because the named keys have the values 0 to 104
  // without gaps.
  static const std::array<Key, kNamedKeyCount> keys = [] {
    std::array<Key, kNamedKeyCount> a{};
    for (std::size_t i = 0; i < kNamedKeyCount; ++i) a[i] = static_cast<Key>(i);
    return a;
  }();
  return keys;
}

std::string key_name(Key key, std::uint32_t code) {
  // Unknown has to be handled first, since its value is one past the last entry of the name table.
  if (key == Key::Unknown) return std::string(kUnknownPrefix) + std::to_string(code) + ")";
  return std::string(kKeyNames[static_cast<std::size_t>(key)]);
}

std::optional<Key> key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNamedKeyCount; ++i)
    if (kKeyNames[i] == name) return static_cast<Key>(i);
  return std::nullopt;
}

std::optional<Modifier> modifier_of_key(Key key) {
  switch (key) {
    case Key::ControlLeft:
    case Key::ControlRight: return Modifier::Ctrl;
    case Key::Alt:
    case Key::AltGr: return Modifier::Alt;
    case Key::ShiftLeft:
    case Key::ShiftRight: return Modifier::Shift;
    case Key::MetaLeft:
    case Key::MetaRight: return Modifier::Meta;
    default: return std::nullopt;
  }
}

// Accepts more than the key names: "AltLeft+KeyD" parses, but "AltLeft" alone does not, because
// the last piece must be a key name. The side is lost, so ControlRight before a "+" means either
// Ctrl key.
std::optional<Modifier> parse_modifier(std::string_view w) {
  if (w == "Ctrl" || w == "Control" || w == "ControlLeft" || w == "ControlRight") return Modifier::Ctrl;
  if (w == "Alt" || w == "AltGr" || w == "AltLeft" || w == "AltRight") return Modifier::Alt;
  if (w == "Shift" || w == "ShiftLeft" || w == "ShiftRight") return Modifier::Shift;
  if (w == "Meta" || w == "MetaLeft" || w == "MetaRight" || w == "Super" || w == "Win" || w == "Cmd")
    return Modifier::Meta;
  return std::nullopt;
}

std::string hotkey_to_string(const Hotkey& hk) {
  std::string out;
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    if (!has_modifier(hk.mods, kModifiers[i])) continue;
    out += kModifierWords[i];
    out += '+';
  }
  out += key_name(hk.key, hk.code);
  return out;
}

std::optional<Hotkey> parse_hotkey(std::string_view text) {
  // The last "+" separates the key; every piece before it is a modifier word.
  const auto last = text.rfind('+');
  const std::string_view key_piece = last == std::string_view::npos ? text : text.substr(last + 1);

  Hotkey hk;
  // The size test demands at least one character between the parentheses. "Unknown()" therefore
  // falls through to the name lookup and is refused there.
  if (key_piece.size() > kUnknownPrefix.size() + 1 && key_piece.starts_with(kUnknownPrefix) &&
      key_piece.ends_with(')')) {
    const std::string_view digits = key_piece.substr(kUnknownPrefix.size(), key_piece.size() - kUnknownPrefix.size() - 1);
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // A number too large for 32 bits is refused: 4294967295 still passes, 4294967296 does not.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    hk.key = Key::Unknown;
    hk.code = code;
  } else {
    auto key = key_from_name(key_piece);
    if (!key) return std::nullopt;
    hk.key = *key;
  }

  if (last != std::string_view::npos) {
    std::string_view rest = text.substr(0, last);
    // Takes one word per round; for the last one plus is npos and substr returns the whole rest.
    // With "Ctrl+Shift+KeyD" the rounds see "Ctrl" and "Shift", giving bits 1 and 4, so mods is 5.
    // An empty piece, as in "+KeyD", fails the parse, while a repeated word sets the same bit
    // again.
    for (;;) {
      const auto plus = rest.find('+');
      auto m = parse_modifier(rest.substr(0, plus));
      if (!m) return std::nullopt;
      hk.mods |= modifier_bit(*m);
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
  }
  // The words are still checked before being dropped, so "Foo+AltGr" is invalid although
  // "Ctrl+AltGr" gives AltGr.
  if (is_modifier_key(hk.key)) hk.mods = 0;
  return hk;
}

std::string hotkey_label(const Hotkey& hk, UiLang lang) {
  const bool ru = lang == UiLang::Ru;
  std::string out;
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    if (!has_modifier(hk.mods, kModifiers[i])) continue;
    out += kModifierLabels[i];
    out += '+';
  }
  // A modifier key combined with modifiers breaks the invariant; it is then named by its modifier alone.
  if (hk.mods != 0) {
    // Ctrl with AltGr thus reads "Ctrl+Alt" instead of "Ctrl+Right Alt".
    if (auto m = modifier_of_key(hk.key)) {
      out += kModifierLabels[static_cast<std::size_t>(*m)];
      return out;
    }
  }
  out += key_label(hk.key, hk.code, ru);
  return out;
}

// Editing keys such as Backspace, Delete and Tab count as typing too. Arrows, function keys,
// Insert, Escape, modifiers and Unknown do not.
bool is_typing_key(Key key) {
  if (is_letter_key(key) || is_main_digit(key) || is_keypad_digit(key)) return true;
  switch (key) {
    case Key::Backspace: case Key::Delete: case Key::Return: case Key::Space: case Key::Tab:
    case Key::BackQuote: case Key::Minus: case Key::Equal: case Key::LeftBracket: case Key::RightBracket:
    case Key::SemiColon: case Key::Quote: case Key::BackSlash: case Key::IntlBackslash: case Key::Comma:
    case Key::Dot: case Key::Slash: case Key::KpReturn: case Key::KpMinus: case Key::KpPlus:
    case Key::KpMultiply: case Key::KpDivide: case Key::KpDelete:
      return true;
    default:
      return false;
  }
}

}  // namespace talvex
