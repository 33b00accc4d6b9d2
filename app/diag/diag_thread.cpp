/*
 * Works through the report queue pass after pass on the calling thread, adding a report of the
 * counted errors when one is due. Consent is read once per pass, so a change during a pass takes
 * effect in the next. The error report is built from a copy of the counts and sent outside
 * with_counts; a second with_counts call then settles what was delivered.
 */
#include "app/diag/diag_thread.h"

#include "app/state/shared.h"
#include "core/diag/crash_signals.h"
#include "core/diag/user_reports.h"
#include "core/log/applog.h"
#include "core/runtime/utf8.h"

namespace talvex {

void daily_error_report(Shared& shared, const ReportTransport& transport, std::int64_t now) {
  auto [counts, last_sent] = shared.error_counts.with_counts(
      [](ErrorCounts& c, bool&) { return std::make_pair(c.counts, c.last_sent); });
  bool any = false;
  for (const auto& [kind, n] : counts) any = any || n != 0;
  std::int64_t since = 0;
  // A last_sent later than now, as after the clock was set back, gives a negative difference, so
  // nothing goes out until the clock is a full interval past it.
  if (!any || __builtin_sub_overflow(now, last_sent, &since) || since < kDailyReportInterval) return;
  const Report report = build_error_report(shared.report_context, counts, now);
  const SendOutcome outcome = send_report(transport, transport.web_host, report);
  log_line("talvex: error report -> " + outcome_log_text(outcome));
  // A rejected report is settled like a sent one. Other outcomes leave counts and last_sent alone,
  // so the next pass tries again.
  if (!std::holds_alternative<send_outcome::Sent>(outcome) && !std::holds_alternative<send_outcome::Rejected>(outcome))
    return;
  shared.error_counts.with_counts([&](ErrorCounts& live, bool& dirty) {
    // Subtracting keeps errors counted during the send: 5 reported and 7 now live leaves 2.
    for (const auto& [kind, n] : counts)
      if (auto it = live.counts.find(kind); it != live.counts.end()) it->second = it->second > n ? it->second - n : 0;
    std::erase_if(live.counts, [](const auto& item) { return item.second == 0; });
    live.last_sent = now;
    dirty = true;
    return 0;
  });
}

void diag_pass(Shared& shared, const ReportTransport& transport, std::int64_t now) {
  const bool consent = shared.settings.with([](const Settings& s) { return s.diag_auto; });
  for (const auto& [path, outcome] : send_queued_reports(transport, shared.reports_dir, transport.web_host, now, consent)) {
    const std::string name = path.filename().string();
    // A file name that is not valid UTF-8 is logged as empty.
    log_line("talvex: report " + (utf8_valid(name) ? name : std::string()) + " -> " + outcome_log_text(outcome));
  }
  if (consent) daily_error_report(shared, transport, now);
  shared.error_counts.flush();
}

void diag_thread(Shared& shared, const ReportTransport& transport, Clock& clock, const std::function<bool()>& keep_going) {
  // Records of fatal signals from earlier runs join the queue before its first pass.
  (void)recover_signal_crashes(shared.reports_dir, shared.report_context);
  clock.sleep_for(kDiagFirstWait);
  while (!keep_going || keep_going()) {
    diag_pass(shared, transport, static_cast<std::int64_t>(clock.unix_seconds()));
    clock.sleep_for(kDiagPause);
  }
}

}  // namespace talvex
