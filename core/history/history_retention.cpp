/*
 * Deletes history entries once they pass an age limit and finishes soft deletes after a delay,
 * leaving file names and locking to the history store. The sweep loop and the delayed purge both
 * block in the clock they are given.
 */
#include "core/history/history_retention.h"

#include <vector>

#include "core/history/history_store.h"
#include "core/log/applog.h"

namespace talvex {

std::size_t prune_history(const std::filesystem::path& folder, std::optional<std::uint32_t> history_days,
                          Clock& clock) {
  if (!history_days) return 0;
  const std::int64_t now = static_cast<std::int64_t>(clock.unix_seconds());
  // Widened before multiplying, so a large day count cannot wrap in 32 bits. With now at 1,000,000
  // and 7 days the cutoff is 395,200; with 0 days it is now itself.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(*history_days) * 86'400;
  std::vector<std::string> old;
  for (const Entry& e : list_history_entries(folder))
    // A recording entry belongs to a dictation in progress (or to recovery): never pruned.
    if (e.started_at < cutoff && e.status != EntryStatus::Recording) old.push_back(e.id);
  // Also drops a record kept in memory for a later write, so no retry brings the entry back.
  for (const auto& id : old) delete_entry_files(folder, id);
  if (!old.empty()) log_line("talvex: history: pruned " + std::to_string(old.size()));
  return old.size();
}

void history_retention_thread(std::filesystem::path folder,
                              std::function<std::optional<std::uint32_t>()> read_history_days, Clock& clock,
                              std::stop_token stop) {
  while (!stop.stop_requested()) {
    prune_history(folder, read_history_days(), clock);
    clock.sleep_for(kHistorySweepInterval);
  }
}

void purge_later(AppHandle& app, const std::string& id, const std::filesystem::path& folder,
                 const std::function<void(std::string_view id)>& clear_pending_delete, Clock& clock) {
  clock.sleep_for(kHistoryPurgeDelay);
  // The id limits this to one entry; without it every ".del" file in the folder would go.
  purge_deleted_entries(folder, id);
  clear_pending_delete(id);
  emit_history_changed(app);
}

}  // namespace talvex
