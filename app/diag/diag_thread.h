#pragma once
// talvex-diag: once an hour it sends what waits in the report queue and, with the user's consent, the
// daily error report; every pass ends by saving the error counts.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/diag/report_sender.h"
#include "core/runtime/clock.h"

namespace talvex {

struct Shared;

inline constexpr std::chrono::seconds kDiagFirstWait{15};
inline constexpr std::chrono::seconds kDiagPause{3600};
inline constexpr std::int64_t kDailyReportInterval = 86'400;

// One pass at the given wall-clock time (Unix seconds): the queue, then the daily report with consent,
// then the counts file.
void diag_pass(Shared& shared, const ReportTransport& transport, std::int64_t now);
// The daily error report when due; counts that arrive while it is on its way stay.
void daily_error_report(Shared& shared, const ReportTransport& transport, std::int64_t now);
// The thread body: first wait, then a pass and a pause for as long as keep_going says (forever in the
// application).
void diag_thread(Shared& shared, const ReportTransport& transport, Clock& clock = system_clock(),
                 const std::function<bool()>& keep_going = {});

}  // namespace talvex
