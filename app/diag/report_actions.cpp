/*
 * Runs the user's two report sends, each split into a starter on the caller's thread and a body on
 * a worker. The starter claims a sending flag, clears the old note and refreshes the tray; the
 * body sends, stores the new note, releases the flag and refreshes again. The worker holds app and
 * shared by reference, so both must outlive it.
 */
#include "app/diag/report_actions.h"

#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/diag/user_reports.h"
#include "core/log/applog.h"
#include "core/runtime/thread.h"
#include "core/runtime/utf8.h"

namespace talvex {

void tray_report_action(AppHandle& app, Shared& shared, const ReportTransport& transport) {
  // The exchange tests and claims the flag in one step, so two quick clicks cannot both start a
  // send.
  if (shared.diag_sending.exchange(true)) return;
  shared.diag_note.set(std::nullopt);
  refresh_tray(app, shared);
  // The transport is captured by copy because the caller's reference may end before the worker
  // does.
  spawn_thread("", [&app, &shared, transport] { manual_report_thread(app, shared, transport); });
}

void manual_report_thread(AppHandle& app, Shared& shared, const ReportTransport& transport) {
  const CountMap counts = shared.error_counts.snapshot();
  const auto now = static_cast<std::int64_t>(system_clock().unix_seconds());
  const NoteResult result =
      send_manual_report(transport, shared.reports_dir, transport.web_host, shared.report_context, counts, now);
  log_line("talvex: manual report " + note_state_log_text(result.state, result.id));
  shared.diag_note.set(DiagNote{result.state, result.state == NoteState::Sent ? result.id : ""});
  // The note is stored before the flag drops, so whoever sees the send finished also finds its
  // result.
  shared.diag_sending.store(false);
  app.show_window();
  refresh_tray(app, shared);
}

std::expected<void, std::string> problem_send(AppHandle& app, Shared& shared, const std::string& email,
                                              const std::string& text, const ReportTransport& transport) {
  if (!check_contact_email(email)) return std::unexpected(std::string("problem_bad_email"));
  // Characters are counted after trimming, so spaces do not help a short text and a multi-byte
  // letter counts once.
  if (utf8_char_count(trim_white(text)) < kProblemTextMin) return std::unexpected(std::string("problem_short"));
  // A send already running counts as success here, and the new text is not sent.
  if (shared.problem_sending.exchange(true)) return {};
  shared.problem_note.set(std::nullopt);
  refresh_tray(app, shared);
  spawn_thread("", [&app, &shared, transport, email, text] {
    problem_report_thread(app, shared, transport, email, text);
  });
  return {};
}

void problem_report_thread(AppHandle& app, Shared& shared, const ReportTransport& transport, const std::string& email,
                           const std::string& text) {
  // The log is copied before the outcome line below is written, so the report does not contain its
  // own result.
  const std::vector<std::string> lines = applog_snapshot();
  const CountMap counts = shared.error_counts.snapshot();
  const auto now = static_cast<std::int64_t>(system_clock().unix_seconds());
  const Report report = build_problem_report(shared.report_context, text, email, lines, counts, now);
  const SendOutcome outcome = send_report(transport, transport.web_host, report);
  log_line("talvex: problem report -> " + outcome_log_text(outcome));
  ProblemNote note;
  if (auto* sent = std::get_if<send_outcome::Sent>(&outcome)) {
    note.state = NoteState::Sent;
    note.report_id = sent->id;
  } else {
    note.state = NoteState::Failed;
  }
  // The address is kept for failed sends too.
  note.contact_email = trim_white(email);
  shared.problem_note.set(std::move(note));
  shared.problem_sending.store(false);
  refresh_tray(app, shared);
}

}  // namespace talvex
