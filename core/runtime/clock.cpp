/*
 * Reduces wall time to whole Unix seconds, clamped at zero so the unsigned result cannot wrap, and
 * supplies one shared real clock.
 */
#include "core/runtime/clock.h"

#include <thread>

namespace talvex {

std::uint64_t Clock::unix_seconds() const {
  auto since = wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace talvex
