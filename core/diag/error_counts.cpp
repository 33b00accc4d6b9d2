/*
 * Adds up failures by kind in memory and mirrors the totals to a small JSON file. Counting saves
 * at once if the last write is old enough and otherwise only marks the totals dirty, so a flush is
 * needed to store the latest ones before the process ends. save_locked takes no lock itself and
 * expects its caller to hold mu_.
 */
#include "core/diag/error_counts.h"

#include "core/diag/report_queue.h"

#include <array>

#include "core/log/applog.h"
#include "core/runtime/json.h"

namespace talvex {

// Folding unknown tags into one kind keeps the map and the file small whatever callers pass.
std::string error_kind(std::string_view tag) {
  static constexpr std::array<std::string_view, 12> kKinds = {
      "paste:clipboard", "paste:input",  "cloud:auth",      "cloud:busy",        "cloud:quota",    "cloud:network",
      "cloud:timeout",   "cloud:server", "cloud:bad_request", "cloud:too_long", "model:load",     "model:download"};
  for (auto k : kKinds)
    if (k == tag) return std::string(k);
  return "other";
}

std::string serialize_error_counts(const ErrorCounts& c) {
  Json counts = Json::object();
  for (const auto& [k, v] : c.counts) counts[k] = v;
  Json j = Json::object();
  j["counts"] = std::move(counts);
  j["last_sent"] = c.last_sent;
  return dump_json(j);
}

// All or nothing: one unusable count discards the other counts and last_sent too. An absent member
// just keeps its default.
ErrorCounts load_error_counts(const fs::path& path) {
  // A few hundred bytes are written; the cap only keeps a broken file from being read whole.
  auto text = read_file(path, std::size_t{1} << 20);
  if (!text) return {};
  auto j = parse_json_strict(*text);
  if (!j || !j->is_object()) return {};
  ErrorCounts out;
  if (const Json* counts = json_member(*j, "counts")) {
    if (!counts->is_object()) return {};
    for (const auto& [k, v] : counts->items()) {
      auto n = json_uint(v);
      if (!n) return {};
      out.counts[k] = *n;
    }
  }
  if (const Json* sent = json_member(*j, "last_sent")) {
    auto n = json_int(*sent);
    if (!n) return {};
    out.last_sent = *n;
  }
  return out;
}

void save_error_counts(const ErrorCounts& c, const fs::path& path) {
  (void)ensure_private_folder(path.parent_path());
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  (void)atomic_replace(path, serialize_error_counts(c), 0644, tmp);
}

std::vector<std::string> count_summary(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::string> out;
  // A count of 3 for "cloud:auth" becomes "cloud:auth×3".
  for (const auto& [k, v] : counts) out.push_back(k + "\u00D7" + std::to_string(v));
  return out;
}

void ErrorCounter::save_locked() {
  save_error_counts(counts_, path_);
  last_saved_ = clock_.now();
  dirty_ = false;
}

void ErrorCounter::count_error(std::string_view tag) {
  log_line("talvex: error counted " + std::string(tag));
  std::lock_guard lock(mu_);
  ++counts_.counts[error_kind(tag)];
  dirty_ = true;
  // The first error is written immediately. With errors at 0, 10 and 31 seconds, writes happen at
  // 0 and 31, and the second one includes the error from 10.
  if (!last_saved_ || clock_.now() - *last_saved_ >= std::chrono::seconds(30)) save_locked();
}

void ErrorCounter::flush() {
  std::lock_guard lock(mu_);
  if (dirty_) save_locked();
}

std::map<std::string, std::uint64_t> ErrorCounter::snapshot() const {
  std::lock_guard lock(mu_);
  return counts_.counts;
}

}  // namespace talvex
