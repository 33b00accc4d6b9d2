// The page's side of the history: list, delete with undo, delete all, copy, listen and recognise
// again. Files are reached only through ids the history store accepts; the final removal of a
// deleted entry and a new recognition run on workers of their own.
#include <algorithm>
#include <set>

#include "app/commands/command_args.h"
#include "app/commands/command_table.h"
#include "app/status/status.h"
#include "core/history/history_retention.h"
#include "core/audio/wav_file.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"

namespace talvex {
namespace {

constexpr std::size_t kHistoryListLimit = 200;

constexpr std::string_view kQuitting = "the application is quitting";

void forget_recovered(Shared& shared, const std::string& id) {
  shared.recovered.with([&](std::vector<Entry>& list) {
    std::erase_if(list, [&](const Entry& e) { return e.id == id; });
  });
}

Json entries_json(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(entry_to_json(e));
  return list;
}

}  // namespace

CommandOutcome cmd_history_list(CommandContext& ctx, std::string_view, const Json&) {
  return entries_json(list_newest_history_entries(ctx.shared->recordings_dir, kHistoryListLimit));
}

CommandOutcome cmd_history_delete(CommandContext& ctx, std::string_view command, const Json& args) {
  auto arg = arg_text(command, args, "id");
  if (!arg) return std::unexpected(arg.error());
  const std::string id = *arg;
  Shared& shared = *ctx.shared;
  const bool valid = entry_id_is_valid(id);

  // The purge is started first, so a worker that cannot start leaves the entry untouched. It runs for
  // an invalid id too: the page waits for the "history" event that closes every delete's window.
  const std::uint64_t gen = ctx.purges->begin(id);
  auto body = [app = &ctx.app, shared = ctx.shared, purges = ctx.purges, clock = &ctx.clock, id, gen, valid] {
    clock->sleep_for(kHistoryPurgeDelay);
    // An undo, or a newer delete of the same id with its own full window, owns the files now. The
    // window is taken under the records' lock, which an undo takes too: the files are purged whole
    // or restored whole, never both.
    const auto due = [&] { return purges->claim(id, gen); };
    if (!(valid ? purge_soft_deleted_entry_files(shared->recordings_dir, id, due) : due())) return;
    shared->pending_delete.with([&](std::optional<PendingDelete>& p) {
      if (p && p->id == id) p.reset();
    });
    emit_history_changed(*app);
  };
  if (!start_command_worker(ctx, "history purge", std::move(body))) {
    ctx.purges->cancel(id);
    return std::unexpected(Json(std::string(kWorkerFailed)));
  }

  if (!soft_delete_entry_files(shared.recordings_dir, id)) delete_entry_files(shared.recordings_dir, id);

  forget_recovered(shared, id);
  shared.last_entry_id.with([&](std::optional<std::string>& shown_id) {
    if (shown_id != id) return;
    shown_id.reset();
    shared.last_text.with([&](std::optional<std::string>& text) {
      auto taken = std::exchange(text, std::nullopt);
      if (!taken) return;
      shared.pending_delete.with([&](std::optional<PendingDelete>& p) { p = PendingDelete{id, std::move(taken)}; });
    });
  });
  emit_history_changed(ctx.app);
  ctx.app.refresh_tray();
  return Json(nullptr);
}

CommandOutcome cmd_history_undo(CommandContext& ctx, std::string_view command, const Json& args) {
  auto arg = arg_text(command, args, "id");
  if (!arg) return std::unexpected(arg.error());
  const std::string id = *arg;
  Shared& shared = *ctx.shared;
  // The purge is called off together with the restore: once the purge has begun, the files are
  // gone and the undo reports so.
  const bool restored = restore_soft_deleted_entry_files(shared.recordings_dir, id, [&] { ctx.purges->cancel(id); });
  if (restored) {
    auto pending = shared.pending_delete.with([&](std::optional<PendingDelete>& p) {
      std::optional<PendingDelete> taken;
      if (p && p->id == id) taken = std::exchange(p, std::nullopt);
      return taken;
    });
    if (pending) {
      shared.last_text.set(std::move(pending->last_text));
      shared.last_entry_id.set(id);
    }
    log_line("talvex: history: delete undone");
  }
  emit_history_changed(ctx.app);
  ctx.app.refresh_tray();
  return Json(restored);
}

CommandOutcome cmd_history_delete_all(CommandContext& ctx, std::string_view, const Json&) {
  Shared& shared = *ctx.shared;
  const auto entries = list_history_entries(shared.recordings_dir);
  // The record of a dictation under way is spared with its recording: removing them would leave the
  // dictation to write its record again without the audio.
  const bool dictating = !dictation_idle(shared);
  std::set<std::string, std::less<>> spared;
  for (const auto& e : entries) {
    if (dictating && e.status == EntryStatus::Recording) {
      spared.insert(e.id);
      continue;
    }
    delete_entry_files(shared.recordings_dir, e.id);
  }
  sweep_stray_history_files(shared.recordings_dir, spared);
  shared.recovered.set({});
  shared.last_text.set(std::nullopt);
  shared.last_entry_id.set(std::nullopt);
  shared.pending_delete.set(std::nullopt);
  log_line("talvex: history: deleted all (" + std::to_string(entries.size()) + ")");
  emit_history_changed(ctx.app);
  ctx.app.refresh_tray();
  return Json(entries.size());
}

CommandOutcome cmd_history_copy(CommandContext& ctx, std::string_view command, const Json& args) {
  auto id = arg_text(command, args, "id");
  if (!id) return std::unexpected(id.error());
  auto entry = load_history_entry(ctx.shared->recordings_dir, *id);
  if (!entry || !entry->text) return std::unexpected(Json("no text"));
  if (auto r = ctx.desktop.copy_text(*entry->text); !r) return std::unexpected(Json(r.error().full()));
  return Json(nullptr);
}

CommandOutcome cmd_history_play(CommandContext& ctx, std::string_view command, const Json& args) {
  auto id = arg_text(command, args, "id");
  if (!id) return std::unexpected(id.error());
  auto samples = load_entry_audio(ctx.shared->recordings_dir, *id);
  if (!samples) return std::unexpected(Json(samples.error().full()));
  ctx.shared->sound_tx.send(
      SoundRequest{std::make_shared<const std::vector<float>>(std::move(*samples)), kWavSampleRate});
  return Json(nullptr);
}

CommandOutcome cmd_history_retry(CommandContext& ctx, std::string_view command, const Json& args) {
  auto id = arg_text(command, args, "id");
  if (!id) return std::unexpected(id.error());
  auto entry = load_history_entry(ctx.shared->recordings_dir, *id);
  if (!entry) return std::unexpected(Json("no such dictation"));
  auto samples = load_entry_audio(ctx.shared->recordings_dir, *id);
  if (!samples) return std::unexpected(Json(samples.error().full()));
  if (!ctx.services.recognise_again)
    return std::unexpected(Json("recognising a saved dictation again is not available yet"));

  // From here until the worker ends, the exit waits for it as for a dictation being finished, so
  // that its result is saved, or kept and tried at exit; once the exit has begun none starts.
  auto pass = std::make_shared<dictation::DictationGate::Pass>(&ctx.shared->dictation_gate);
  if (!*pass) return std::unexpected(Json(std::string(kQuitting)));

  const auto before = ctx.shared->recovered.get();
  forget_recovered(*ctx.shared, *id);
  auto body = [app = &ctx.app, shared = ctx.shared, fn = ctx.services.recognise_again, e = std::move(*entry),
               s = std::move(*samples), pass]() mutable { fn(*app, shared, std::move(e), std::move(s)); };
  if (!start_command_worker(ctx, "history retry", std::move(body))) {
    ctx.shared->recovered.set(before);  // nothing changed after all
    return std::unexpected(Json(std::string(kWorkerFailed)));
  }
  return Json(nullptr);
}

}  // namespace talvex
