// The commands that serve the page without changing a setting: the status pull, windows, the
// account page in the browser, the model download, and the buttons of other platforms' blocks.
#include "app/commands/command_args.h"
#include "app/commands/command_table.h"
#include "app/status/status.h"
#include "config/app_context.h"
#include "core/account/account_page.h"
#include "core/status/status_view.h"

namespace talvex {

CommandOutcome cmd_get_status(CommandContext& ctx, std::string_view, const Json&) {
  // The same object, key for key, as the "status" event carries.
  auto json = parse_json_strict(serialize_status(build_status(*ctx.shared)));
  if (!json) return std::unexpected(Json(json.error().full()));
  return std::move(*json);
}

CommandOutcome cmd_open_window(CommandContext& ctx, std::string_view command, const Json& args) {
  auto label = arg_text(command, args, "label");
  if (!label) return std::unexpected(label.error());
  ctx.desktop.open_window(*label);
  return Json(nullptr);
}

CommandOutcome cmd_open_account(CommandContext& ctx, std::string_view command, const Json& args) {
  auto url = arg_text(command, args, "url");
  if (!url) return std::unexpected(url.error());
  // Only an account page of our own site opens as given; anything else becomes the account page
  // in the interface language, so the page can never send the browser elsewhere.
  const std::string base = maker_web_base();
  std::string target = *url;
  if (!is_account_page_url(base, target)) target = account_page_url(base, current_ui_lang(*ctx.shared));
  ctx.desktop.open_uri(target);
  return Json(nullptr);
}

CommandOutcome cmd_mac_open(CommandContext&, std::string_view command, const Json& args) {
  auto what = arg_text(command, args, "what");
  if (!what) return std::unexpected(what.error());
  return Json(nullptr);  // nothing to open on this platform
}

CommandOutcome cmd_open_mic_settings(CommandContext&, std::string_view, const Json&) { return Json(nullptr); }

CommandOutcome cmd_start_download(CommandContext& ctx, std::string_view, const Json&) {
  if (!ctx.services.start_model_download) return std::unexpected(Json("the model download is not available yet"));
  ctx.services.start_model_download(ctx.app, ctx.shared);
  return Json(nullptr);
}

CommandOutcome cmd_update_install(CommandContext& ctx, std::string_view, const Json&) {
  if (!ctx.services.start_update_install) return std::unexpected(Json("updates are not available yet"));
  ctx.services.start_update_install(ctx.app, ctx.shared);
  return Json(nullptr);
}

}  // namespace talvex
