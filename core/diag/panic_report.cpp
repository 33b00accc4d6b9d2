/*
 * Turns a panic into a queued report while the process is still running, and builds the same kind
 * of report for recovered signal crashes. The installed hook formats the stack, finds a location,
 * redacts the message and queues the result, then passes control to the hook that was there
 * before. Errors raised on the way are swallowed so that the earlier hook still runs.
 */
#include "core/diag/panic_report.h"

#include <atomic>
#include <memory>

#include "core/diag/crash_signals.h"
#include "core/diag/report_queue.h"
#include "core/runtime/clock.h"
#include "core/runtime/stack_trace.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

std::atomic<int> g_reports_written{0};

std::string hex(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (; v; v >>= 4) out.insert(out.begin(), kHex[v & 15]);
  return out.empty() ? "0" : out;
}

}  // namespace

// Works on whole code points so that each quote mark is one unit. For example, open "a.txt" failed
// becomes open «…» failed.
std::string redact_quoted(std::string_view text) {
  const std::u32string t = utf8_decode(text);
  std::u32string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t open = i;
    while (open < t.size() && t[open] != U'"' && t[open] != U'\'' && t[open] != U'`' && t[open] != U'«') ++open;
    out.append(t, i, open - i);
    if (open == t.size()) break;
    out += U"«…»";
    // Guillemets end at their counterpart, the other marks at the same character again. An
    // apostrophe counts as an opening mark, so can't open becomes can«…».
    const char32_t close = t[open] == U'«' ? U'»' : t[open];
    const std::size_t end = t.find(close, open + 1);
    if (end == std::u32string::npos) break;
    i = end + 1;
  }
  return cut_chars(utf8_encode(out), 160);
}

Report build_panic_report(const ReportContext& context, std::string_view message, std::string_view location,
                          std::string_view thread, std::string_view stack_trace, std::int64_t now) {
  Report r = new_report(context, "panic", now);
  // Only the message is redacted; the location stays readable. Text beyond 200 characters is cut.
  r.signature = cut_chars("panic at " + std::string(location) + ": " + redact_quoted(message), 200);
  const std::string base = context.module_base ? "0x" + hex(*context.module_base) : "unknown";
  r.stack = "thread: " + cut_chars(thread, 64) + "\nlocation: " + std::string(location) + "\nmodule base: " + base +
            "\n" + std::string(stack_trace);
  return fit_report(std::move(r));
}

std::string panic_location(const PanicInfo& info) {
  if (!info.file.empty())
    return info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  for (const auto& frames : symbolize_stack(info.stack))
    for (const auto& f : frames)
      if (!f.file.empty() && f.file.find("core/runtime/") == std::string::npos && !f.file.starts_with("/usr/"))
        return f.file + ":" + std::to_string(f.line);
  return "unknown";
}

void panic_report(const fs::path& folder, const ReportContext& context, const PanicInfo& info) {
  try {
    // The counter is raised before any work, so threads that panic together cannot exceed the
    // limit. The fifth call sees 4 and proceeds; the sixth sees 5 and returns.
    if (g_reports_written.fetch_add(1) >= kCrashReportsPerRun) return;
    const std::string thread = info.thread == "<unnamed>" || info.thread.empty() ? "unnamed" : info.thread;
    const auto now = static_cast<std::int64_t>(system_clock().unix_seconds());
    const std::string trace = format_stack(info.stack, symbolize_stack(info.stack));
    const Report report = build_panic_report(context, info.message, panic_location(info), thread, trace, now);
    (void)queue_report(folder, "panic", report, now);
  } catch (...) {
    // The report is then missing; the failure itself still reaches the previous hook.
  }
}

void install_panic_hook(const fs::path& folder, const ReportContext& context) {
  prepare_stack_capture();
  // The old hook is known only after the new one has been handed over, so the lambda holds a
  // shared slot that is filled by the assignment.
  auto previous = std::make_shared<PanicHook>();
  *previous = set_panic_hook([folder, context, previous](const PanicInfo& info) {
    panic_report(folder, context, info);
    if (*previous)
      (*previous)(info);
    else
      default_panic_hook(info);
  });
  install_crash_signal_handlers(folder, context);
}

}  // namespace talvex
