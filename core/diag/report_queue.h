#pragma once
// The report queue: one JSON file per report in the private reports folder, named
// kind-time-processid-sequence.json, sent oldest first and removed after 30 days.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diag/report.h"
#include "core/runtime/error.h"
#include "core/runtime/fs.h"

namespace talvex {

inline constexpr std::int64_t kReportMaxAge = 2'592'000;
// A queue file read back is never larger than a fitted report; the cap leaves room and keeps a planted
// huge file from being loaded whole.
inline constexpr std::size_t kQueueFileReadCap = 1 << 20;

// user data folder/Lumen Quokkas/reports. Without a user data folder: under the private temporary
// folder (private_temp_folder), never a shared one.
fs::path reports_folder();
// Creates the folder and its missing parents private (0700) and checks that it is a real folder of
// this user, not a link; an existing one is made private.
Result<void> ensure_private_folder(const fs::path& folder);

Result<fs::path> queue_report(const fs::path& folder, std::string_view prefix, const Report& report,
                              std::int64_t unix_seconds);
std::vector<fs::path> list_queued_reports(const fs::path& folder);
bool is_queue_file_name(std::string_view name);
std::optional<std::int64_t> report_file_time(const fs::path& path);
std::size_t prune_old_reports(const fs::path& folder, std::int64_t now);
// None when the file cannot be read (a link, not a plain file, over the cap) or is not a report.
std::optional<Report> read_report(const fs::path& path);
std::vector<std::pair<fs::path, Report>> read_reports(const std::vector<fs::path>& paths);

}  // namespace talvex
