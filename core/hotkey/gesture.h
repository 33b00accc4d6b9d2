#pragma once
// Turns the gestures of the dictation key into at most one dictation action per step. Pure logic
// over a monotonic "now" handed in by the caller, so it is driven by tests without keys or clocks.
#include <chrono>
#include <optional>
#include <string_view>

#include "core/hotkey/hotkey_event.h"
#include "core/runtime/clock.h"

namespace talvex {

enum class GestureState {
  Idle,              // no gesture in progress
  Pending,           // a lone-modifier key is down: hold, tap or the start of a shortcut chord
  Held,              // recording while the key is held
  HandsFree,         // hands-free recording, the key is up
  HandsFreeKeyDown,  // hands-free recording, the key is down again: its release finishes
};

enum class DictationAction {
  StartRecording,
  StartHandsFree,
  DiscardRecording,
  HandsFree,
  FinishRecording,
  CancelRecording,
  EscWarning,
};

// The action's name, which is also its log form.
std::string_view dictation_action_name(DictationAction a);

inline constexpr Millis kLoneModifierHold{200};   // lone modifier held this long: held dictation
inline constexpr Millis kTapWindow{300};          // released sooner: tap; other key sooner: cancel
inline constexpr Millis kChordWindow{1000};       // other key this soon after a lone modifier: discard
inline constexpr Millis kDoubleEscWindow{2000};   // second Esc at most this late cancels
inline constexpr Millis kGestureWaitMax{100};     // longest wait for the next gesture

class GestureMachine {
 public:
  // One gesture. lone_modifier tells whether the current dictation key is a lone modifier; it is
  // kept only from a Press that starts a gesture (in Idle or Pending).
  std::optional<DictationAction> handle_event(HotkeyEvent event, bool lone_modifier, Instant now);
  // In Pending with the key still down, 200 ms after the Press: the held dictation starts.
  std::optional<DictationAction> handle_deadline(Instant now);
  // When handle_deadline is due; none outside Pending.
  std::optional<Instant> pending_deadline() const;
  // The dictation thread ended or abandoned a dictation by itself.
  void force_idle();

  GestureState state() const { return state_; }
  bool key_down() const { return key_down_; }
  std::optional<Instant> esc_hint_at() const { return esc_hint_at_; }

 private:
  std::optional<DictationAction> esc_rule(Instant now);

  GestureState state_ = GestureState::Idle;
  bool key_down_ = false;
  bool lone_modifier_ = false;
  Instant pressed_at_{};
  std::optional<Instant> esc_hint_at_;
};

}  // namespace talvex
