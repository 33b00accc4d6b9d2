#pragma once
// Failures worth counting but not worth a report of their own, kept per error kind in memory and in
// errors.json in the reports folder.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/fs.h"

namespace talvex {

struct ErrorCounts {
  std::map<std::string, std::uint64_t> counts;  // ordered by the key's bytes
  std::int64_t last_sent = 0;
  bool operator==(const ErrorCounts&) const = default;
};

// One of the thirteen kinds; every other tag is "other".
std::string error_kind(std::string_view tag);
// Compact {"counts":{...},"last_sent":N}.
std::string serialize_error_counts(const ErrorCounts& c);
// A missing, unreadable or malformed file gives the empty record.
ErrorCounts load_error_counts(const fs::path& path);
// Through errors.tmp beside it; failures are silent.
void save_error_counts(const ErrorCounts& c, const fs::path& path);
// "kind×count" per entry, in key order.
std::vector<std::string> count_summary(const std::map<std::string, std::uint64_t>& counts);

// The live counter: one lock over the last write, the counts and the dirty flag.
class ErrorCounter {
 public:
  ErrorCounter(fs::path reports_dir, ErrorCounts loaded, Clock& clock = system_clock())
      : path_(std::move(reports_dir) / "errors.json"), counts_(std::move(loaded)), clock_(clock) {}

  // Logs "talvex: error counted {tag}", counts the tag's kind, writes at most every 30 s.
  void count_error(std::string_view tag);
  // Writes pending counts; nothing when none are pending.
  void flush();
  std::map<std::string, std::uint64_t> snapshot() const;

  // For the diagnostics thread, under the same lock.
  template <class F>
  auto with_counts(F&& f) {
    std::lock_guard lock(mu_);
    return f(counts_, dirty_);
  }

 private:
  void save_locked();

  const fs::path path_;
  mutable std::mutex mu_;
  std::optional<Instant> last_saved_;
  ErrorCounts counts_;
  bool dirty_ = false;
  Clock& clock_;
};

}  // namespace talvex
