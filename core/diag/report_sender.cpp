/*
 * Sends reports through a transport function supplied by the caller and reduces each result to one
 * of four outcomes. send_queued_reports takes files from the queue, send_report tries the hosts in
 * turn, and classify_reply judges the first HTTP reply. The outcome then decides whether the file
 * is removed and whether the pass goes on.
 */
#include "core/diag/report_sender.h"

#include <unistd.h>

#include "core/diag/report_queue.h"
#include "core/runtime/json.h"

namespace talvex {
namespace {

// JSON quoting escapes quotes and line breaks, so text from a server or an exception stays on one
// log line.
std::string quoted(const std::string& s) { return dump_json(Json(s)); }

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string outcome_log_text(const SendOutcome& outcome) {
  using namespace send_outcome;
  if (auto* s = std::get_if<Sent>(&outcome)) return "Sent(" + quoted(s->id) + ")";
  if (auto* r = std::get_if<Rejected>(&outcome)) return "Rejected(" + std::to_string(r->status) + ")";
  if (auto* m = std::get_if<Missing>(&outcome)) return "Missing(" + std::to_string(m->status) + ")";
  return "Retry(" + quoted(std::get<Retry>(outcome).message) + ")";
}

std::string note_state_log_text(NoteState state, const std::string& id) {
  switch (state) {
    case NoteState::Sent: return "Sent(" + quoted(id) + ")";
    case NoteState::Queued: return "Queued";
    case NoteState::Failed: break;
  }
  return "Failed";
}

bool is_report_id(std::string_view text) {
  if (text.size() != 11 || !text.starts_with("lq-")) return false;
  for (char c : text.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

SendOutcome classify_reply(int status, std::string_view body) {
  using namespace send_outcome;
  // The status alone doesn't count as delivery: the body must be strict JSON with a well-formed
  // id. A 200 with {"id":"x"} gives Missing{200}, which leaves a queued file in place.
  if (status < 400) {
    if (auto j = parse_json_strict(body))
      if (const Json* id = json_member(*j, "id"))
        if (auto text = json_string(*id); text && is_report_id(*text)) return Sent{*text};
    return Missing{200};
  }
  if (status == 404 || status == 405) return Missing{static_cast<std::uint16_t>(status)};
  if (status == 429 || status >= 500) return Retry{"http " + std::to_string(status)};
  return Rejected{static_cast<std::uint16_t>(status)};
}

std::vector<std::string> report_hosts(const ReportTransport& transport, std::string_view base) {
  const std::string bare = trim_slashes(base);
  // web_host must be stored without a trailing slash, since only the base is trimmed before the
  // comparison; otherwise the second host would not be tried.
  if (bare == transport.web_host) return {transport.web_host, transport.ru_api_host};
  return {bare};
}

SendOutcome send_report(const ReportTransport& transport, std::string_view base, const Report& report) {
  const std::string body = report_json(report);
  std::string last_failure = "no host to send to";
  for (const auto& host : report_hosts(transport, base)) {
    // This text stands when post is empty; calling an empty std::function would throw.
    std::expected<HttpReply, std::string> reply = std::unexpected(std::string("no transport"));
    if (transport.post) {
      try {
        reply = transport.post(trim_slashes(host) + "/api/diag", body);
      } catch (const std::exception& e) {
        reply = std::unexpected(std::string(e.what()));
      }
    }
    // Any HTTP reply settles the outcome, even a 500; the next host is tried only when no reply
    // came.
    if (reply) return classify_reply(reply->status, reply->body);
    last_failure = reply.error();
  }
  return send_outcome::Retry{last_failure};
}

std::vector<std::pair<fs::path, SendOutcome>> send_queued_reports(const ReportTransport& transport,
                                                                 const fs::path& folder, std::string_view base,
                                                                 std::int64_t now, bool include_all) {
  (void)prune_old_reports(folder, now);
  std::vector<std::pair<fs::path, SendOutcome>> results;
  std::size_t taken = 0;
  for (const auto& path : list_queued_reports(folder)) {
    if (!include_all && !path.filename().string().starts_with("manual-")) continue;
    // Names filtered out above don't use up the limit, but unreadable files do, since counting
    // comes before reading. The sixth candidate ends the pass.
    if (taken++ == kQueuePassMax) break;
    auto report = read_report(path);
    if (!report) {
      (void)::unlink(path.c_str());
      continue;
    }
    SendOutcome outcome = send_report(transport, base, *report);
    const bool delivered = std::holds_alternative<send_outcome::Sent>(outcome) ||
                           std::holds_alternative<send_outcome::Rejected>(outcome);
    if (delivered) (void)::unlink(path.c_str());
    results.emplace_back(path, std::move(outcome));
    // The outcome is recorded before the break, so the caller can see what stopped the pass.
    if (!delivered) break;
  }
  return results;
}

}  // namespace talvex
