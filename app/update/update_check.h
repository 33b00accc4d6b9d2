#pragma once
// talvex-update: a check for a newer release 60 s after start and every six hours after that; what
// it finds is kept in the shared state for the page, the tray and the installer.
#include <memory>

#include "app/state/shared.h"
#include "app/update/update_plugin.h"
#include "core/runtime/clock.h"

namespace talvex {

struct UpdateCheckDeps {
  std::shared_ptr<UpdatePlugin> plugin;
  Clock* clock = nullptr;  // the system clock when null
};

// Thread body; never returns. quick_first shortens the first wait to 3 s.
void update_check_thread(AppHandle& app, std::shared_ptr<Shared> shared, bool quick_first, UpdateCheckDeps deps = {});
// One cycle: ask (unless an installation runs), store, log and announce.
void update_check_cycle(AppHandle& app, Shared& shared, UpdatePlugin& plugin);

inline constexpr std::chrono::seconds kUpdateFirstCheck{60};
inline constexpr std::chrono::seconds kUpdateQuickFirstCheck{3};
inline constexpr std::chrono::seconds kUpdateCheckPeriod{21'600};

inline constexpr const char* kLogUpdateCheckFailed = "talvex: update check failed: {}";
inline constexpr const char* kLogUpdateUpToDate = "talvex: update: up to date (0.1.20)";
inline constexpr const char* kLogUpdateAvailable = "talvex: update {} available";

}  // namespace talvex
