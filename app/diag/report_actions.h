#pragma once
// The two reports a user sends at once: the tray's error report (with the queued crash reports) and
// the problem form's report. Each runs its network work on an unnamed worker started for that send and
// tells the page through a flag and a note.
#include <expected>
#include <string>

#include "core/diag/report_sender.h"
#include "core/runtime/app_handle.h"

namespace talvex {

struct Shared;

// POST over the program's HTTPS client (redirects to https only); the trust roots are the compiled ones
// unless a test gives its own CA.
ReportPost https_report_post(std::string ca_pem = {});
// The maker's hosts over the HTTPS client.
const ReportTransport& report_transport();

// Tray item "report": a second click while a report is on its way does nothing. Shared must outlive
// the send (it lives as long as the process).
void tray_report_action(AppHandle& app, Shared& shared, const ReportTransport& transport = report_transport());
void manual_report_thread(AppHandle& app, Shared& shared, const ReportTransport& transport);

// The command "problem_send": the rejection is a message key ("problem_bad_email", "problem_short").
std::expected<void, std::string> problem_send(AppHandle& app, Shared& shared, const std::string& email,
                                              const std::string& text,
                                              const ReportTransport& transport = report_transport());
void problem_report_thread(AppHandle& app, Shared& shared, const ReportTransport& transport, const std::string& email,
                           const std::string& text);

}  // namespace talvex
