// The dictation-key commands: they switch the listener's capture mode, check a chosen key and make
// it the dictation key. Without a running listener (none started, or it failed) no capture starts,
// and the key is still stored for the next start.
#include "app/commands/command_args.h"
#include "app/commands/command_table.h"
#include "app/hotkey/hotkey_thread.h"
#include "app/status/status.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/strings/ui_strings.h"

namespace talvex {
namespace {

void make_effective(CommandContext& ctx, const Hotkey& key) {
  ApplyHotkeyHooks hooks;
  auto shared = ctx.shared;
  hooks.store_hotkey = [shared](std::optional<std::string> text) {
    shared->settings.with([&](Settings& s) {
      s.hotkey = std::move(text);
      save_settings(s);
    });
  };
  // A failed listener still takes the key: the status reads the key from it, and its grab thread may
  // still hold the old key away from other applications.
  hooks.listener = ctx.shared->listener_slot.get();
  hooks.app = &ctx.app;
  apply_hotkey(hooks, key);
}

}  // namespace

CommandOutcome cmd_hotkey_capture(CommandContext& ctx, std::string_view, const Json&) {
  start_hotkey_capture(running_hotkey_listener(*ctx.shared));
  ctx.app.refresh_tray();
  return Json(nullptr);
}

CommandOutcome cmd_hotkey_cancel(CommandContext& ctx, std::string_view, const Json&) {
  if (auto listener = running_hotkey_listener(*ctx.shared)) clear_hotkey_capture(*listener);
  ctx.app.refresh_tray();
  return Json(nullptr);
}

CommandOutcome cmd_hotkey_set(CommandContext& ctx, std::string_view command, const Json& args) {
  auto text = arg_text(command, args, "text");
  if (!text) return std::unexpected(text.error());
  auto key = hotkey_for_set(*text, current_ui_lang(*ctx.shared),
                            [](UiLang l, std::string_view k) { return ui_text(l, k); });
  if (!key) return std::unexpected(Json(key.error().message));
  // A key that needs confirming was confirmed by the user before the page sent it.
  make_effective(ctx, *key);
  return Json(nullptr);
}

CommandOutcome cmd_hotkey_reset(CommandContext& ctx, std::string_view, const Json&) {
  make_effective(ctx, Hotkey::default_key());
  return Json(nullptr);
}

}  // namespace talvex
