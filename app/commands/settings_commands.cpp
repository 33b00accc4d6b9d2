// The preference commands: each stores its value under the settings lock, saves settings.json at once
// (a failed write keeps the value in memory for the next save), carries out the setting's side
// effect and refreshes tray and status.
#include "app/commands/command_args.h"
#include "app/commands/command_table.h"
#include "app/status/status.h"
#include "core/history/history_retention.h"
#include "core/history/history_store.h"
#include "core/strings/ui_strings.h"

namespace talvex {
namespace {

// Steps 1 to 4 of every setting command: write under the lock and save while it is held.
template <class F>
void store_setting(Shared& shared, F&& write) {
  shared.settings.with([&](Settings& s) {
    write(s);
    save_settings(s);
  });
}

CommandOutcome done(CommandContext& ctx) {
  ctx.app.refresh_tray();
  return Json(nullptr);
}

}  // namespace

CommandOutcome cmd_set_engine(CommandContext& ctx, std::string_view command, const Json& args) {
  auto engine = arg_setting<Engine>(command, args, "engine");
  if (!engine) return std::unexpected(engine.error());
  // The cloud is stored only while a sign-in and its profile are there to use it; the test and the
  // write share one holding of the lock.
  store_setting(*ctx.shared, [&](Settings& s) {
    const bool cloud_offered = s.account.has_value() && s.me.has_value();
    s.engine = *engine == Engine::Cloud && cloud_offered ? Engine::Cloud : Engine::Local;
  });
  return done(ctx);
}

CommandOutcome cmd_set_language(CommandContext& ctx, std::string_view command, const Json& args) {
  auto lang = arg_setting<UiLang>(command, args, "lang");
  if (!lang) return std::unexpected(lang.error());
  store_setting(*ctx.shared, [&](Settings& s) { s.ui_lang = *lang; });
  ctx.desktop.set_window_title("main", ui_text(current_ui_lang(*ctx.shared), "title_main"));
  return done(ctx);
}

CommandOutcome cmd_set_sound_set(CommandContext& ctx, std::string_view command, const Json& args) {
  auto set = arg_setting<SoundSet>(command, args, "set");
  if (!set) return std::unexpected(set.error());
  store_setting(*ctx.shared, [&](Settings& s) { s.sound_set = *set; });
  play_cue(ctx.shared->sound_tx, *set, Cue::Start);  // the preview; nothing for off
  return done(ctx);
}

CommandOutcome cmd_set_text_size(CommandContext& ctx, std::string_view command, const Json& args) {
  auto size = arg_setting<TextSize>(command, args, "size");
  if (!size) return std::unexpected(size.error());
  store_setting(*ctx.shared, [&](Settings& s) { s.text_size = *size; });
  return done(ctx);
}

CommandOutcome cmd_set_history_days(CommandContext& ctx, std::string_view command, const Json& args) {
  auto days = arg_optional_whole(command, args, "days");
  if (!days) return std::unexpected(days.error());
  std::optional<std::uint32_t> limit;
  if (*days && **days > 0) limit = **days;
  store_setting(*ctx.shared, [&](Settings& s) { s.history_days = limit; });
  // The limit is read anew and held through the prune, so other users of the settings wait for it.
  ctx.shared->settings.with(
      [&](const Settings& s) { prune_history(ctx.shared->recordings_dir, s.history_days, ctx.clock); });
  emit_history_changed(ctx.app);
  return done(ctx);
}

CommandOutcome cmd_set_diag_auto(CommandContext& ctx, std::string_view command, const Json& args) {
  auto on = arg_bool(command, args, "on");
  if (!on) return std::unexpected(on.error());
  store_setting(*ctx.shared, [&](Settings& s) {
    s.diag_auto = *on;
    s.diag_asked = true;
  });
  return done(ctx);
}

CommandOutcome cmd_set_autostart(CommandContext& ctx, std::string_view command, const Json& args) {
  auto on = arg_bool(command, args, "on");
  if (!on) return std::unexpected(on.error());
  store_setting(*ctx.shared, [&](Settings& s) { s.autostart = *on; });
  ctx.desktop.apply_autostart(*on);  // the stored choice does not depend on the entry being written
  return done(ctx);
}

}  // namespace talvex
