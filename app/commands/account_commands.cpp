// The account commands. All but the cancel of a browser sign-in block on the account server, so
// they run as tasks of the pool and answer when the operation ends.
#include "app/commands/command_args.h"
#include "app/commands/command_table.h"

namespace talvex {
namespace {

// Decodes the arguments of one account command in the table's order.
ArgResult<AccountArgs> account_args(std::string_view command, const Json& args) {
  AccountArgs out;
  auto text = [&](std::string_view key, std::optional<std::string>& into) -> std::optional<Json> {
    auto v = arg_text(command, args, key);
    if (!v) return v.error();
    into = std::move(*v);
    return std::nullopt;
  };
  std::optional<Json> err;
  if (command == "account_send_code") {
    err = text("email", out.email);
  } else if (command == "account_verify") {
    if (!(err = text("email", out.email)) && !(err = text("code", out.code))) {
      auto replace = arg_optional_text(command, args, "replace");
      if (!replace) err = replace.error();
      else out.replace = std::move(*replace);
    }
  } else if (command == "account_google_replace") {
    err = text("replace", out.replace);
  } else if (command == "account_unlink") {
    err = text("deviceId", out.device_id);
  }
  if (err) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace

CommandOutcome cmd_account_task(CommandContext& ctx, std::string_view command, const Json& args) {
  auto decoded = account_args(command, args);
  if (!decoded) return std::unexpected(decoded.error());
  auto op = ctx.services.account.find(command);
  if (op == ctx.services.account.end() || !op->second)
    return std::unexpected(Json("account commands are not available yet"));
  auto r = op->second(ctx.app, ctx.shared, *decoded);
  if (!r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

CommandOutcome cmd_account_google_cancel(CommandContext& ctx, std::string_view, const Json&) {
  // A browser sign-in waiting on its loopback receiver stops when the counter moves.
  ctx.shared->google_cancel.fetch_add(1);
  ctx.shared->google_pending.set(nullptr);
  return Json(nullptr);
}

}  // namespace talvex
