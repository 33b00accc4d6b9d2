#include "core/diag/report.h"
#include "core/diag/report_queue.h"
#include "core/diag/report_sender.h"
#include "core/diag/user_reports.h"
#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_file.h"

namespace talvex::fuzz {

// A queued report file (the queue is written by us, but read back after crashes and upgrades).
void report_target(std::string_view data) {
  auto report = parse_report(data);
  {
    ScratchFile file("crash-1.json", data);
    FUZZ_CHECK(read_report(file.path()) == report);
  }
  if (report) {
    const std::string text = report_json(*report);
    auto again = parse_report(text);
    FUZZ_CHECK(again && *again == *report);
    FUZZ_CHECK(report_json(*again) == text);
    // Fitting never grows a report.
    FUZZ_CHECK(report_json(fit_report(*report)).size() <= text.size());
  }

  // The texts the problem form sends are trimmed and cut on character boundaries.
  const std::size_t n = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % 16;
  const std::string cut = cut_chars(data, n);
  FUZZ_CHECK(utf8_char_count(cut) <= n);
  if (utf8_valid(data)) FUZZ_CHECK(utf8_valid(cut) && utf8_valid(trim_white(data)));
  const std::string stack = cut_stack(data, n * 8);
  FUZZ_CHECK(stack == data || (stack.ends_with("\n[truncated]") && stack.size() <= std::max<std::size_t>(n * 8, 12)));
  (void)check_contact_email(data);

  // The report API's answer to a delivery, under the statuses that decide its reading.
  for (int status : {200, 201, 404, 500}) {
    const SendOutcome outcome = classify_reply(status, data);
    if (auto* sent = std::get_if<send_outcome::Sent>(&outcome)) FUZZ_CHECK(is_report_id(sent->id));
    (void)outcome_log_text(outcome);
  }
}

}  // namespace talvex::fuzz
