/*
 * Builds three kinds of report, each starting at new_report and ending in fit_report, and sends
 * the manual one. send_manual_report prunes the queue, attaches up to five waiting files that are
 * not manual reports, sends the result, and deletes attached files only after Sent. With any other
 * outcome they stay queued for a later attempt.
 */
#include "core/diag/user_reports.h"

#include <unistd.h>

#include "core/diag/error_counts.h"
#include "core/diag/report_queue.h"
#include "core/runtime/utf8.h"

namespace talvex {

Report build_error_report(const ReportContext& context, const CountMap& counts, std::int64_t now) {
  Report r = new_report(context, "error", now);
  r.error_counts = counts;
  std::string sig = "errors: ";
  bool first = true;
  for (const auto& item : count_summary(counts)) {
    if (!first) sig += ", ";
    sig += item;
    first = false;
  }
  r.signature = cut_chars(sig, 200);
  return fit_report(std::move(r));
}

Report build_manual_report(const ReportContext& context, const CountMap& counts, std::vector<Report> queued,
                           std::int64_t now) {
  Report r = new_report(context, "manual", now);
  r.signature = "manual report";
  r.error_counts = counts;
  // resize keeps the front of the list, so the order given matters; send_manual_report passes the
  // oldest first.
  if (queued.size() > kManualAttachmentsMax) queued.resize(kManualAttachmentsMax);
  r.attachments = std::move(queued);
  return fit_report(std::move(r));
}

std::vector<std::string> log_tail(const std::vector<std::string>& lines) {
  std::size_t from = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  // Whole lines are dropped from the old end. Two lines of 30,000 bytes count as 60,002, so the
  // older one goes; a single line of 50,000 bytes goes too, which leaves an empty tail.
  std::size_t bytes = 0;
  for (std::size_t i = from; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  while (bytes > kLogTailBytes && from < lines.size()) bytes -= lines[from++].size() + 1;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

Report build_problem_report(const ReportContext& context, std::string_view text, std::string_view email,
                            const std::vector<std::string>& log_lines, const CountMap& counts, std::int64_t now) {
  Report r = new_report(context, "user_report", now);
  r.signature = "problem report";
  // Trimmed before the cut, so that leading white space doesn't use up the character limit.
  r.description = cut_chars(trim_white(text), kDescriptionChars);
  r.contact_email = trim_white(email);
  r.error_counts = counts;
  r.log_tail = log_tail(log_lines);
  return fit_report(std::move(r));
}

std::string trim_white(std::string_view text) {
  std::u32string t = utf8_decode(text);
  std::size_t b = 0, e = t.size();
  while (b < e && is_white_space(t[b])) ++b;
  while (e > b && is_white_space(t[e - 1])) --e;
  return utf8_encode(std::u32string_view(t).substr(b, e - b));
}

bool check_contact_email(std::string_view email) {
  const std::string e = trim_white(email);
  const auto at = e.find('@');
  // Lengths are UTF-8 bytes after trimming: 1 to 64 before the first '@' and at most 254 in all.
  if (at == std::string::npos || at == 0 || at > 64 || e.size() > 254) return false;
  for (char32_t c : utf8_decode(e)) {
    if (is_white_space(c)) return false;
    // The test for ASCII must come before the cast: U+013C would narrow to 0x3C, which is '<', and
    // be refused by mistake.
    if (c < 0x80 && std::string_view("<>\"',;:()[]").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  const std::string domain = e.substr(at + 1);
  if (domain.find('.') == std::string::npos || domain.starts_with('.') || domain.find('@') != std::string::npos ||
      e.ends_with('.'))
    return false;
  const std::string last = domain.substr(domain.rfind('.') + 1);
  if (last.size() < 2) return false;
  for (char c : last)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

NoteResult send_manual_report(const ReportTransport& transport, const fs::path& folder, std::string_view base,
                              const ReportContext& context, const CountMap& counts, std::int64_t now) {
  (void)prune_old_reports(folder, now);
  std::vector<fs::path> candidates;
  for (const auto& path : list_queued_reports(folder)) {
    if (path.filename().string().starts_with("manual-")) continue;
    candidates.push_back(path);
    if (candidates.size() == kManualAttachmentsMax) break;
  }
  auto pairs = read_reports(candidates);
  std::vector<Report> attached;
  for (const auto& p : pairs) attached.push_back(p.second);
  const Report report = build_manual_report(context, counts, std::move(attached), now);
  // Counted after fit_report, so if that kept fewer attachments, the files past the count stay
  // queued.
  const std::size_t kept = report.attachments.size();
  SendOutcome outcome = send_report(transport, base, report);
  if (auto* sent = std::get_if<send_outcome::Sent>(&outcome)) {
    for (std::size_t i = 0; i < kept && i < pairs.size(); ++i) (void)::unlink(pairs[i].first.c_str());
    return {NoteState::Sent, sent->id};
  }
  if (std::holds_alternative<send_outcome::Missing>(outcome)) {
    // The attached files are still in the queue at this point, so the queued manual report goes
    // without them; otherwise their content would be stored twice. If queueing fails, the result
    // is Failed.
    const Report alone = build_manual_report(context, counts, {}, now);
    if (queue_report(folder, "manual", alone, now)) return {NoteState::Queued, ""};
  }
  return {NoteState::Failed, ""};
}

}  // namespace talvex
