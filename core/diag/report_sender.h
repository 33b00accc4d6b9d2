#pragma once
// Delivering one report to the report API (POST {base}/api/diag) and classifying the answer, and the
// diagnostics pass over the queue.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/diag/report.h"
#include "core/runtime/fs.h"
#include "core/state/app_types.h"

namespace talvex {

namespace send_outcome {
struct Sent {
  std::string id;
  bool operator==(const Sent&) const = default;
};
struct Rejected {
  std::uint16_t status = 0;
  bool operator==(const Rejected&) const = default;
};
struct Missing {
  std::uint16_t status = 0;
  bool operator==(const Missing&) const = default;
};
struct Retry {
  std::string message;
  bool operator==(const Retry&) const = default;
};
}  // namespace send_outcome

using SendOutcome = std::variant<send_outcome::Sent, send_outcome::Rejected, send_outcome::Missing, send_outcome::Retry>;

// Sent("lq-…"), Rejected(403), Missing(404), Retry("…").
std::string outcome_log_text(const SendOutcome& outcome);
// Sent("lq-…"), Queued, Failed.
std::string note_state_log_text(NoteState state, const std::string& id);

// "lq-" and eight ASCII letters or digits.
bool is_report_id(std::string_view text);
// The outcome of one HTTP reply.
SendOutcome classify_reply(int status, std::string_view body);

struct HttpReply {
  int status = 0;
  std::string body;
};
// One POST of a JSON body; the error text when no HTTP reply came at all.
using ReportPost = std::function<std::expected<HttpReply, std::string>(const std::string& url, const std::string& body)>;

// The maker's web host and, after it, the RU API host (both https, no path), and the way there.
struct ReportTransport {
  std::string web_host;
  std::string ru_api_host;
  ReportPost post;
};

// The hosts to try for a base: the web host is followed by the RU API host.
std::vector<std::string> report_hosts(const ReportTransport& transport, std::string_view base);
// Never fails: every failure is an outcome. Blocks for up to two requests; worker threads only.
SendOutcome send_report(const ReportTransport& transport, std::string_view base, const Report& report);

inline constexpr std::size_t kQueuePassMax = 5;
// Prunes, then sends up to five queue files oldest first (only "manual-" ones without include_all);
// Sent and Rejected remove the file, Missing and Retry end the pass; unreadable files are removed.
std::vector<std::pair<fs::path, SendOutcome>> send_queued_reports(const ReportTransport& transport,
                                                                 const fs::path& folder, std::string_view base,
                                                                 std::int64_t now, bool include_all);

}  // namespace talvex
