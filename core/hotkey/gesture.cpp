/*
 * Tells a hold, a tap and a shortcut chord apart by the time since the key went down. An ordinary
 * key starts recording on Press; a lone modifier waits in Pending until a Release, another key or
 * handle_deadline, which the caller runs at pending_deadline, settles what it was. The state moves
 * before an action is returned, so the caller carries it out with the machine already in its new
 * state. Nothing here locks, so calls must not overlap.
 */
#include "core/hotkey/gesture.h"

namespace talvex {
namespace {

// A clock that stepped backwards counts as no time passed.
std::chrono::nanoseconds elapsed(Instant from, Instant now) {
  return now > from ? now - from : std::chrono::nanoseconds::zero();
}

}  // namespace

std::string_view dictation_action_name(DictationAction a) {
  switch (a) {
    case DictationAction::StartRecording: return "StartRecording";
    case DictationAction::StartHandsFree: return "StartHandsFree";
    case DictationAction::DiscardRecording: return "DiscardRecording";
    case DictationAction::HandsFree: return "HandsFree";
    case DictationAction::FinishRecording: return "FinishRecording";
    case DictationAction::CancelRecording: return "CancelRecording";
    case DictationAction::EscWarning: return "EscWarning";
  }
  return "?";
}

std::optional<DictationAction> GestureMachine::handle_event(HotkeyEvent event, bool lone_modifier, Instant now) {
  using enum GestureState;
  switch (event) {
    case HotkeyEvent::Press:
      // Auto-repeat sends presses without releases; the gesture began with the first one.
      if (key_down_) return std::nullopt;
      if (state_ == Idle) {
        key_down_ = true;
        pressed_at_ = now;
        lone_modifier_ = lone_modifier;
        if (lone_modifier) {
          state_ = Pending;
          return std::nullopt;
        }
        state_ = Held;
        // A warning left from an earlier dictation would otherwise let the first Esc of this one
        // cancel it.
        esc_hint_at_.reset();
        return DictationAction::StartRecording;
      }
      // Every other state with the key up is HandsFree: the second press of a hands-free dictation.
      if (state_ == HandsFree) {
        key_down_ = true;
        state_ = HandsFreeKeyDown;
      }
      return std::nullopt;

    case HotkeyEvent::Release: {
      key_down_ = false;
      auto since = elapsed(pressed_at_, now);
      switch (state_) {
        case Pending:
          if (since < kTapWindow) {
            state_ = HandsFree;
            esc_hint_at_.reset();
            return DictationAction::StartHandsFree;
          }
          state_ = Idle;
          return std::nullopt;
        case Held:
          // Counted from the press, also for a lone modifier whose recording began at 200 ms:
          // released at 250 ms it goes on hands-free, at 300 ms it finishes.
          if (since < kTapWindow) {
            // The same recording goes on, so esc_hint_at_ is kept and an Esc during the hold still
            // counts as the first of two.
            state_ = HandsFree;
            return DictationAction::HandsFree;
          }
          state_ = Idle;
          return DictationAction::FinishRecording;
        case HandsFreeKeyDown:
          state_ = Idle;
          return DictationAction::FinishRecording;
        case Idle:
        case HandsFree:
          return std::nullopt;
      }
      return std::nullopt;
    }

    case HotkeyEvent::Esc:
      if (state_ == Held || state_ == HandsFree || state_ == HandsFreeKeyDown) return esc_rule(now);
      return std::nullopt;

    // Going Idle here leaves key_down_ true, so auto-repeat of the held key begins no new gesture
    // before its Release.
    case HotkeyEvent::OtherKey: {
      auto since = elapsed(pressed_at_, now);
      if (state_ == Pending) {
        // The start of a shortcut chord: nothing was recorded yet.
        state_ = Idle;
        return std::nullopt;
      }
      if (state_ == Held) {
        // Another key at 600 ms discards a lone modifier's recording but leaves an ordinary key's
        // running, as the limit there is 300 ms.
        if (lone_modifier_ && since < kChordWindow) {
          state_ = Idle;
          return DictationAction::DiscardRecording;
        }
        if (since < kTapWindow) {
          state_ = Idle;
          return DictationAction::CancelRecording;
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<DictationAction> GestureMachine::esc_rule(Instant now) {
  // After a first Esc at 0 ms, one at 2000 ms still cancels; at 2001 ms it warns again and opens a
  // new window.
  if (esc_hint_at_ && elapsed(*esc_hint_at_, now) <= kDoubleEscWindow) {
    esc_hint_at_.reset();
    state_ = GestureState::Idle;
    return DictationAction::CancelRecording;
  }
  esc_hint_at_ = now;
  return DictationAction::EscWarning;
}

std::optional<DictationAction> GestureMachine::handle_deadline(Instant now) {
  if (state_ != GestureState::Pending || !key_down_) return std::nullopt;
  if (elapsed(pressed_at_, now) < kLoneModifierHold) return std::nullopt;
  state_ = GestureState::Held;
  esc_hint_at_.reset();
  return DictationAction::StartRecording;
}

std::optional<Instant> GestureMachine::pending_deadline() const {
  if (state_ != GestureState::Pending) return std::nullopt;
  return pressed_at_ + kLoneModifierHold;
}

// Clearing key_down_ lets the next Press start a gesture even when no Release came first.
void GestureMachine::force_idle() {
  state_ = GestureState::Idle;
  key_down_ = false;
  esc_hint_at_.reset();
}

}  // namespace talvex
