/*
 * Drives the gesture machine in passes: each takes a kept gesture or waits for one, then either
 * applies it or, when a deadline or the checks are due, does that work and keeps the gesture for
 * the next pass. Resulting actions go through run_action. The hooks may change the machine or call
 * drain while a pass is under way.
 */
#include "core/hotkey/gesture_loop.h"

#include <string>

#include "core/log/applog.h"

namespace talvex {

std::expected<HotkeyEvent, RecvError> ChannelGestureSource::next(std::chrono::nanoseconds max_wait) {
  if (max_wait == kWaitForever) return rx_.recv();
  if (max_wait > std::chrono::nanoseconds::zero()) return rx_.recv_timeout(max_wait);
  auto got = rx_.try_recv();
  // An empty queue is reported as Timeout, so that a zero wait ends with the same error as a timed
  // one.
  if (!got && got.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
  return got;
}

GestureLoop::GestureLoop(GestureSource& source, DictationHooks hooks, Clock& clock)
    : source_(source), hooks_(std::move(hooks)), clock_(clock), last_checks_(clock.now()) {}

void GestureLoop::run() {
  while (pass()) {
  }
}

bool GestureLoop::pass() {
  std::optional<HotkeyEvent> gesture = std::exchange(held_back_, std::nullopt);
  if (!gesture) {
    // At most until the checks are due again, and never past the pending deadline.
    Instant now = clock_.now();
    // Checks made 30 ms ago leave 70 ms to wait; 130 ms ago gives -30, raised to zero to take just
    // what is queued.
    auto wait = std::max(std::chrono::nanoseconds::zero(),
                         std::min<std::chrono::nanoseconds>(kGestureWaitMax, last_checks_ + kGestureWaitMax - now));
    if (auto deadline = machine_.pending_deadline()) {
      auto left = *deadline - now;
      wait = std::max(std::chrono::nanoseconds::zero(), std::min(wait, left));
    } else if (machine_.state() == GestureState::Idle && hooks_.checks_idle && hooks_.checks_idle()) {
      // After a long sleep the checks are due at once, so the gesture that ended it is applied one
      // pass later, without another wait.
      wait = kWaitForever;
    }
    auto got = source_.next(wait);
    if (!got && got.error() == RecvError::Closed) return false;
    if (got) gesture = *got;
  }

  Instant now = clock_.now();
  std::optional<DictationAction> deadline_action;
  auto deadline = machine_.pending_deadline();
  bool deadline_due = machine_.state() == GestureState::Pending && deadline && now >= *deadline;
  if (deadline_due) deadline_action = machine_.handle_deadline(now);
  bool checks_due = now - last_checks_ >= kGestureWaitMax;

  if (gesture && !deadline_due && !checks_due) {
    bool lone = *gesture == HotkeyEvent::Press && hooks_.lone_modifier ? hooks_.lone_modifier() : false;
    if (auto a = machine_.handle_event(*gesture, lone, clock_.now())) run_action(*a);
    return true;
  }

  // No gesture to apply in this pass: one that arrived waits for the next.
  held_back_ = gesture;
  last_checks_ = now;
  std::optional<DictationAction> check_action;
  if (hooks_.periodic_checks) check_action = hooks_.periodic_checks(machine_);
  if (deadline_action) run_action(*deadline_action);
  if (check_action) run_action(*check_action);
  return true;
}

// execute may call this within a pass; held_back_ is stored before the actions run, so a gesture
// kept in that pass is dropped too.
void GestureLoop::drain() {
  held_back_.reset();
  while (source_.next(std::chrono::nanoseconds::zero())) {
  }
}

void GestureLoop::run_action(DictationAction a) {
  // Captures by reference, so in_turn has to call it before returning.
  const auto run = [&] {
    log_line(std::string("talvex: ") + std::string(dictation_action_name(a)));
    if (hooks_.execute) hooks_.execute(a, machine_);
  };
  if (hooks_.in_turn) {
    hooks_.in_turn(run);
  } else {
    run();
  }
}

}  // namespace talvex
