#pragma once
// A value with its own lock. Access goes through a callback, so no lock outlives its statement and
// two members are never locked at once by accident.
#include <mutex>
#include <utility>

namespace talvex {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  T exchange(T v) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(v));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace talvex
