#pragma once
// The one message that diagnostics send to the maker: a crash, the daily error statistics, a manual
// report from the tray or a problem report from the form. Sent and queued as one compact JSON object.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag/report_context.h"

namespace talvex {

struct Report {
  std::uint32_t v = 1;
  std::string platform;
  std::string app_version;
  std::optional<std::string> build;
  std::string os;
  std::string arch;
  std::string install_id;
  std::string kind;
  std::string occurred_at;
  std::string signature;
  std::string stack;
  std::map<std::string, std::uint64_t> error_counts;
  std::vector<Report> attachments;
  std::string description;
  std::string contact_email;
  std::vector<std::string> log_tail;
  bool operator==(const Report&) const = default;
};

inline constexpr std::size_t kReportSizeLimit = 204'800;
inline constexpr std::size_t kAttachmentStackLimit = 16'384;

// The common filling of every report, for the given kind and Unix time.
Report new_report(const ReportContext& context, std::string_view kind, std::int64_t unix_seconds);
// Compact JSON, members in declaration order, empty optional members left out.
std::string report_json(const Report& report);
// Reads a stored report; none when the text is not one report object (wrong types, a member twice,
// trailing text).
std::optional<Report> parse_report(std::string_view text);

// More than n characters: the first n-1 and "…", n in all; otherwise unchanged.
std::string cut_chars(std::string_view text, std::size_t n);
// At most limit bytes: whole lines, then "\n[truncated]".
std::string cut_stack(std::string_view stack, std::size_t limit);
// Brings the report within kReportSizeLimit: attachment stacks first, then dropping attachments from
// the end, then the stack, and as a last resort the signature.
Report fit_report(Report report);

}  // namespace talvex
