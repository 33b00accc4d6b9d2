#pragma once
// The gestures the key matcher sends to the dictation thread over the dictation channel.
#include <cstdint>
#include <string_view>

namespace talvex {

enum class HotkeyEvent : std::uint8_t {
  Press = 0,     // the dictation key went down with exactly its modifiers
  Release = 1,   // the dictation key, or one of its required modifiers, went up after a Press
  Esc = 2,       // Escape went down (once per physical press)
  OtherKey = 3,  // another key went down while the dictation key is down
};

constexpr std::string_view hotkey_event_name(HotkeyEvent e) {
  switch (e) {
    case HotkeyEvent::Press: return "Press";
    case HotkeyEvent::Release: return "Release";
    case HotkeyEvent::Esc: return "Esc";
    case HotkeyEvent::OtherKey: return "OtherKey";
  }
  return "?";
}

}  // namespace talvex
