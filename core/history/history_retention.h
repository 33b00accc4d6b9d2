#pragma once
// Time-driven clean-up of the history: the hourly retention sweep of thread "talvex-history" and
// the delayed purge of a soft-deleted entry. Both reach shared application state only through the
// callbacks they are given, so the owner of that state decides the locking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/app_handle.h"
#include "core/runtime/clock.h"

namespace talvex {

inline constexpr std::chrono::seconds kHistorySweepInterval{3600};
// How long a deleted entry can be brought back before its files go.
inline constexpr std::chrono::seconds kHistoryPurgeDelay{6};

// One retention sweep. With a limit of days, deletes every entry that started strictly before
// now - days x 86,400 s and is not still recording, and logs "talvex: history: pruned {}" when any
// went; no limit deletes nothing. Sends no event. Answers the number deleted.
std::size_t prune_history(const std::filesystem::path& folder, std::optional<std::uint32_t> history_days,
                          Clock& clock = system_clock());

// Body of thread "talvex-history": a sweep at once, then one every hour, for as long as the process
// lives, or until stop is requested (checked after every sleep; the application never asks).
// read_history_days: the settings' history_days, read under the settings lock (none = no limit);
// called before every sweep, so a changed setting applies from the next one.
void history_retention_thread(std::filesystem::path folder,
                              std::function<std::optional<std::uint32_t>()> read_history_days,
                              Clock& clock = system_clock(), std::stop_token stop = {});

// Body of the unnamed thread that the history delete command starts: after 6 s removes what is left
// of id's ".del" files (nothing when the delete was undone meanwhile), empties the undo slot when it
// still names id, and tells the page to reload.
// clear_pending_delete(id): under the undo slot's lock, empty it when it holds this id.
void purge_later(AppHandle& app, const std::string& id, const std::filesystem::path& folder,
                 const std::function<void(std::string_view id)>& clear_pending_delete,
                 Clock& clock = system_clock());

}  // namespace talvex
