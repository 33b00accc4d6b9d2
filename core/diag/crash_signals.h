#pragma once
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). The handler runs on the thread's alternate
// stack and only writes a small raw record (addresses, thread name, time) through a folder opened in
// advance; the signal then ends the process as it would have. The next start symbolises the record and
// queues it as a crash report.
#include <cstddef>
#include <cstdint>

#include "core/diag/report_context.h"
#include "core/runtime/fs.h"

namespace talvex {

// Raw records are named crash-{time}-{pid}.sig in the reports folder.
void install_crash_signal_handlers(const fs::path& folder, const ReportContext& context);
// How long the handler may take over its record (mostly the unwinding) before an alarm ends the
// process anyway.
inline constexpr unsigned kCrashRecordSeconds = 5;
// The raw stack capture the handler uses (capture_stack_raw unless replaced; nullptr restores it).
// A test stands in one that never returns, as a corrupt stack can make the unwinder do.
using CrashStackCapture = std::size_t (*)(std::uintptr_t* out, std::size_t max);
void set_crash_stack_capture(CrashStackCapture capture);
// Turns the records that ended processes left into queued "panic" reports; returns how many.
std::size_t recover_signal_crashes(const fs::path& folder, const ReportContext& context);

}  // namespace talvex
