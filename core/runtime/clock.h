#pragma once
// Time seam: production code asks a Clock for the time and for its sleeps, so tests can run the
// documented waits on a clock they drive instead of sleeping through them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace talvex {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  virtual WallTime wall_now() const = 0;
  // Whole seconds since the Unix epoch; 0 when the wall clock stands before it.
  std::uint64_t unix_seconds() const;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override;
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock.
Clock& system_clock();

// A clock for tests: time moves only when advanced, and a sleep advances it at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_start_(wall_start) {}
  Instant now() const override { return Instant(std::chrono::nanoseconds(offset_.load()) + std::chrono::hours(1)); }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  WallTime wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(offset_.load()));
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  WallTime wall_start_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace talvex
