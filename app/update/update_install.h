#pragma once
// talvex-update-install: downloads and verifies the offered release, retries once from the partner
// host, waits for a running dictation to end, installs, and restarts into the new version.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/shared.h"
#include "app/update/update_plugin.h"
#include "core/runtime/clock.h"

namespace talvex {

struct UpdateInstallDeps {
  std::shared_ptr<UpdatePlugin> plugin;
  Clock* clock = nullptr;  // the system clock when null
  // Host and its partner for the one retry of a failed download.
  std::vector<std::pair<std::string, std::string>> host_swap;
  std::function<void()> flush_error_counts;
  // Given the program the restart starts, which the clipboard holder is started from.
  std::function<void(const std::filesystem::path& program)> request_clipboard_handoff;
};

// The production wiring: the process's updater, the application context's host pairs, the error
// counts of the shared state and the paste worker's hand-off.
UpdateInstallDeps production_install_deps(const std::shared_ptr<Shared>& shared);

// Starts talvex-update-install and returns at once; every call starts a thread, which ends at once
// when another installation runs. A thread that cannot start is fatal ("spawn update thread").
void start_update_install(AppHandle& app, std::shared_ptr<Shared> shared);
void start_update_install(AppHandle& app, std::shared_ptr<Shared> shared, UpdateInstallDeps deps);

// Thread body.
void update_install_thread(AppHandle& app, std::shared_ptr<Shared> shared, UpdateInstallDeps deps);

// Adds a received chunk to the progress record, when there is one.
void update_download_progress(Guarded<std::optional<UpdateProgress>>& progress, std::uint64_t chunk,
                              std::optional<std::uint64_t> content_length);

// The address with its host replaced by its partner; none for an address that is not https or
// whose host has no partner.
std::optional<ReleaseUrl> swapped_release_url(const ReleaseUrl& url,
                                              const std::vector<std::pair<std::string, std::string>>& host_swap);

inline constexpr auto kUpdateRefreshGap = std::chrono::milliseconds(250);
inline constexpr auto kUpdateIdlePoll = std::chrono::milliseconds(200);

inline constexpr const char* kLogUpdateNoUpdate = "talvex: update failed: no update";
inline constexpr const char* kLogUpdateRetry = "talvex: update download from {} failed ({}), retrying {}";
inline constexpr const char* kLogUpdateDownloaded = "talvex: update {} downloaded ({} bytes), signature ok";
inline constexpr const char* kLogUpdateInstalled = "talvex: update {} installed, restarting";
inline constexpr const char* kLogUpdateFailed = "talvex: update failed: {}";

}  // namespace talvex
