#pragma once
// An alternate signal stack for the calling thread, so a crash handler still runs when the thread's
// own stack is what overflowed. Removed again when the object goes.
#include <cstddef>

namespace talvex {

class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mem_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace talvex
