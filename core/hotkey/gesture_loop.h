#pragma once
// The dictation thread's wait loop: feeds gestures from the dictation channel into the gesture
// machine, runs the lone-modifier deadline and the dictation's periodic checks, and hands every
// resulting action, after its log line, to the dictation session.
//
// A held ordinary key auto-repeats (presses without releases), so the channel may never fall
// silent while a key is down. The periodic checks therefore run on elapsed time: at the latest
// 100 ms after the previous checks, a received gesture is held back one pass for them.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "core/hotkey/gesture.h"
#include "core/hotkey/hotkey_event.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"

namespace talvex {

inline constexpr std::chrono::nanoseconds kWaitForever = std::chrono::nanoseconds::max();

// Where the loop's gestures come from.
class GestureSource {
 public:
  virtual ~GestureSource() = default;
  // The next gesture, waiting at most max_wait (zero: only one already queued; kWaitForever: until
  // one comes); Timeout when none came, Closed when every sender is gone.
  virtual std::expected<HotkeyEvent, RecvError> next(std::chrono::nanoseconds max_wait) = 0;
};

// The receiving end of the dictation channel.
class ChannelGestureSource final : public GestureSource {
 public:
  explicit ChannelGestureSource(Receiver<HotkeyEvent> rx) : rx_(std::move(rx)) {}
  std::expected<HotkeyEvent, RecvError> next(std::chrono::nanoseconds max_wait) override;

 private:
  Receiver<HotkeyEvent> rx_;
};

// What the dictation session supplies to the loop.
struct DictationHooks {
  // Whether the current dictation key is a lone modifier; asked when a Press arrives.
  std::function<bool()> lone_modifier;
  // The checks of a running dictation (time limit, microphone watchdog, key still held, Esc hint,
  // hands-free silence). An action they return (after calling force_idle) is logged and executed.
  std::function<std::optional<DictationAction>(GestureMachine&)> periodic_checks;
  // Carries out one action. A failed start and the end of every finished dictation call
  // force_idle; a finished dictation also calls GestureLoop::drain.
  std::function<void(DictationAction, GestureMachine&)> execute;
  // Whether the periodic checks have nothing to watch (no dictation, no hint on show): the loop then
  // sleeps until a gesture comes instead of waking for them.
  std::function<bool()> checks_idle;
  // Runs an action in its turn: calls `action` (which logs the action's line and executes it), or
  // skips it whole when no action may run any more. Without it every action runs.
  std::function<void(const std::function<void()>& action)> in_turn;
};

class GestureLoop {
 public:
  GestureLoop(GestureSource& source, DictationHooks hooks, Clock& clock = system_clock());

  // Passes until the source closes; logs nothing at the end.
  void run();
  // One pass; false once the source is closed.
  bool pass();
  // Drops every gesture that is waiting (held back or queued): gestures that arrived while a
  // dictation was being finished are not applied.
  void drain();

  GestureMachine& machine() { return machine_; }

 private:
  void run_action(DictationAction a);

  GestureSource& source_;
  DictationHooks hooks_;
  Clock& clock_;
  GestureMachine machine_;
  std::optional<HotkeyEvent> held_back_;
  Instant last_checks_;
};

}  // namespace talvex
