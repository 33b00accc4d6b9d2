#pragma once
// Lets the process end after the work that finishes dictations rather than in the middle of it: the
// dictation thread runs each action inside the gate, and so does each recognition of a saved
// dictation, from the moment it is accepted. The exit closes the gate and waits for what is under
// way, so that what they saved (or kept to save) is there to be written.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace talvex::dictation {

class DictationGate {
 public:
  // A turn inside the gate, held until it goes; empty (false) when the gate was already closed.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(DictationGate* gate) : gate_(gate && gate->enter() ? gate : nullptr) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->leave();
    }
    DictationGate* gate_ = nullptr;
  };

  // Whether work may start now: false once the gate is closed. True counts it as under way until
  // its leave().
  bool enter();
  void leave();
  // Nothing starts from now on; waits at most `wait` for all that is under way to end. False when
  // some of it is still under way.
  bool close(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t under_way_ = 0;
};

}  // namespace talvex::dictation
