#pragma once
// Crash reports: every panic (and every fatal signal, at the next start) becomes a queued "panic"
// report with the thread, the location and the stack with absolute addresses.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/diag/report.h"
#include "core/diag/report_context.h"
#include "core/runtime/fs.h"
#include "core/runtime/panic.h"

namespace talvex {

// A crash loop writes no more than this many reports per process.
inline constexpr int kCrashReportsPerRun = 5;

// Quoted parts ('…', "…", `…`, «…») become «…»; an unclosed quote drops the rest. Cut to 160 characters.
std::string redact_quoted(std::string_view text);
Report build_panic_report(const ReportContext& context, std::string_view message, std::string_view location,
                          std::string_view thread, std::string_view stack_trace, std::int64_t now);
// "file:line:column" of the failure; without a source position, the first frame of the stack that
// has one outside the failure machinery, else "unknown".
std::string panic_location(const PanicInfo& info);
// Builds the report for a failure and queues it; swallows every error of its own.
void panic_report(const fs::path& folder, const ReportContext& context, const PanicInfo& info);

// Installs the hook that queues crash reports before the previous hook runs, and the fatal-signal
// handlers. Called once at start.
void install_panic_hook(const fs::path& folder, const ReportContext& context);

}  // namespace talvex
