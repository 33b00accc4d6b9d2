#pragma once
// Finds log lines written after a point in a test, although the in-memory ring is shared by every
// test of the program and drops its oldest lines.
#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "core/log/applog.h"

namespace talvex::test {

class LogProbe {
 public:
  LogProbe() : marker_("test log probe " + std::to_string(counter()++)) { applog_push(marker_); }
  // Whether a line ending in text was logged since the probe was made.
  bool has(std::string_view text) const {
    auto lines = applog_snapshot();
    auto start = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) { return l.ends_with(marker_); });
    return std::any_of(lines.rbegin(), start, [&](const std::string& l) { return l.ends_with(text); });
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::string marker_;
};

}  // namespace talvex::test
