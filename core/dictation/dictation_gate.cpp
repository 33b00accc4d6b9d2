/*
 * Counts running work under one mutex, so an enter() either comes before close() and is waited
 * for, or comes after it and is refused.
 */
#include "core/dictation/dictation_gate.h"

namespace talvex::dictation {

bool DictationGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++under_way_;
  return true;
}

void DictationGate::leave() {
  {
    std::lock_guard lock(mu_);
    --under_way_;
  }
  cv_.notify_all();
}

bool DictationGate::close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  closed_ = true;
  return cv_.wait_for(lock, wait, [&] { return under_way_ == 0; });
}

}  // namespace talvex::dictation
