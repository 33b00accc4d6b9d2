#include "core/diag/report.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

// A queue file: whatever reads as a report is written back and read again unchanged (an attachment
// carries every member as it was read), and fitting never grows it.
void report_target(std::string_view data) {
  const auto report = parse_report(data);
  if (!report) return;
  const std::string json = report_json(*report);
  const auto again = parse_report(json);
  FUZZ_CHECK(again && *again == *report);
  FUZZ_CHECK(report_json(fit_report(*report)).size() <= json.size());
}

}  // namespace talvex::fuzz
