// The problem form: check the input, then hand the report to its sender on a worker; the page
// follows the send through the status record.
#include "app/commands/command_args.h"
#include "app/commands/command_table.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

constexpr std::size_t kProblemMinChars = 10;

// Characters (not bytes) left after trimming white space at both ends.
std::size_t trimmed_chars(std::string_view text) {
  const std::u32string cps = utf8_decode(text);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first])) ++first;
  while (last > first && is_white_space(cps[last - 1])) --last;
  return last - first;
}

}  // namespace

CommandOutcome cmd_problem_send(CommandContext& ctx, std::string_view command, const Json& args) {
  auto email = arg_text(command, args, "email");
  if (!email) return std::unexpected(email.error());
  auto text = arg_text(command, args, "text");
  if (!text) return std::unexpected(text.error());
  if (!ctx.services.check_contact_email || !ctx.services.send_problem_report)
    return std::unexpected(Json("problem reports are not available yet"));
  if (!ctx.services.check_contact_email(*email)) return std::unexpected(Json("problem_bad_email"));
  if (trimmed_chars(*text) < kProblemMinChars) return std::unexpected(Json("problem_short"));

  Shared& shared = *ctx.shared;
  if (shared.problem_sending.exchange(true)) return Json(nullptr);  // the running send goes on
  // The earlier note goes only once the send really runs: a send that cannot start keeps it. It goes
  // on the worker, before the sender can store the new one.
  auto body = [app = &ctx.app, shared = ctx.shared, fn = ctx.services.send_problem_report, e = *email,
               t = *text]() mutable {
    shared->problem_note.set(std::nullopt);
    app->refresh_tray();
    fn(*app, shared, std::move(e), std::move(t));
  };
  if (!start_command_worker(ctx, "problem report", std::move(body))) {
    shared.problem_sending.store(false);
    ctx.app.refresh_tray();
    return std::unexpected(Json(std::string(kWorkerFailed)));
  }
  return Json(nullptr);
}

CommandOutcome cmd_problem_close(CommandContext& ctx, std::string_view, const Json&) {
  ctx.shared->problem_open.exchange(false);
  ctx.shared->problem_note.set(std::nullopt);
  ctx.app.refresh_tray();
  return Json(nullptr);
}

}  // namespace talvex
