#pragma once
// The reports that leave on their own schedule or at the user's request: the daily error report, the
// tray's manual report with the queued crash reports attached, and the problem form's report.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag/report.h"
#include "core/diag/report_sender.h"
#include "core/runtime/fs.h"
#include "core/state/app_types.h"

namespace talvex {

inline constexpr std::size_t kManualAttachmentsMax = 5;
inline constexpr std::size_t kProblemTextMin = 10;
inline constexpr std::size_t kDescriptionChars = 4000;
inline constexpr std::size_t kLogTailLines = 300;
inline constexpr std::size_t kLogTailBytes = 49'152;

using CountMap = std::map<std::string, std::uint64_t>;

// "errors: kind×n, …", cut to 200 characters.
Report build_error_report(const ReportContext& context, const CountMap& counts, std::int64_t now);
Report build_manual_report(const ReportContext& context, const CountMap& counts, std::vector<Report> queued,
                           std::int64_t now);
Report build_problem_report(const ReportContext& context, std::string_view text, std::string_view email,
                            const std::vector<std::string>& log_lines, const CountMap& counts, std::int64_t now);
// The newest 300 lines, fewer while their bytes plus one per line exceed 49,152.
std::vector<std::string> log_tail(const std::vector<std::string>& lines);

// Unicode white space removed at both ends.
std::string trim_white(std::string_view text);
bool check_contact_email(std::string_view email);

struct NoteResult {
  NoteState state = NoteState::Failed;
  std::string id;  // the report id when Sent
};
// The tray's send-now: up to five queued crash reports go along; Missing queues the manual report
// alone.
NoteResult send_manual_report(const ReportTransport& transport, const fs::path& folder, std::string_view base,
                              const ReportContext& context, const CountMap& counts, std::int64_t now);

}  // namespace talvex
