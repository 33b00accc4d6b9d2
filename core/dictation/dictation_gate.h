#pragma once
// Lets the process end after the dictation thread's last action rather than in the middle of it:
// the thread runs each action inside the gate, and the exit closes the gate and waits for the action
// under way, so that what a finished dictation saved (or kept to save) is there to be written.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvex::dictation {

class DictationGate {
 public:
  // Whether an action may run now: false once the gate is closed. True marks the action under way
  // until leave().
  bool enter();
  void leave();
  // No action starts from now on; waits at most `wait` for the one under way to end. False when it
  // is still under way.
  bool close(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool busy_ = false;
};

}  // namespace talvex::dictation
