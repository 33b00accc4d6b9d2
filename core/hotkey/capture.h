#pragma once
// Capture of a new dictation key anywhere on the desktop, and the verdict on a key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hotkey/hotkey_model.h"
#include "core/hotkey/matcher.h"

namespace talvex {

struct CaptureState {
  std::vector<KeyId> held;   // modifier keys down, seen during this capture, no key twice
  std::vector<KeyId> order;  // modifier keys in the order they were added to held
};

// What one key event does to a capture.
struct CaptureOutcome {
  enum Kind { Continue, Captured, Ended } kind = Continue;
  Hotkey key{};  // for Captured
};

CaptureOutcome capture_press(CaptureState& st, Key key, std::uint32_t code);
CaptureOutcome capture_release(CaptureState& st, Key key, std::uint32_t code);

// Interface-string keys of the verdict reasons.
inline constexpr std::string_view kKeyRejectEsc = "key_reject_esc";
inline constexpr std::string_view kKeyRejectToggle = "key_reject_toggle";
inline constexpr std::string_view kKeyRejectSystem = "key_reject_system";
inline constexpr std::string_view kKeyRejectPaste = "key_reject_paste";
inline constexpr std::string_view kKeyConfirmTypes = "key_confirm_types";
inline constexpr std::string_view kKeyConfirmShortcut = "key_confirm_shortcut";

struct HotkeyVerdict {
  enum Kind { Ok, Confirm, Reject } kind = Ok;
  std::string_view reason;  // a reason key; empty for Ok
  friend bool operator==(const HotkeyVerdict&, const HotkeyVerdict&) = default;
};

std::string_view verdict_name(HotkeyVerdict::Kind k);  // "ok", "confirm", "reject"

HotkeyVerdict validate_hotkey(const Hotkey& hk);

// Replaces every "{key}" in text with label.
std::string fill_key_placeholder(std::string_view text, std::string_view label);

}  // namespace talvex
