/*
 * Polls for a newer release and turns the answer into two shared records: the pending release,
 * which an installation reads, and its progress record. The thread body waits, then runs one cycle
 * after another; a failed check gets no earlier retry. While install_running is set, a cycle
 * neither queries nor writes the records and only announces the version already there.
 */
#include "app/update/update_check.h"

#include "app/status/status.h"
#include "core/log/applog.h"

namespace talvex {
namespace {

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

void update_check_cycle(AppHandle& app, Shared& shared, UpdatePlugin& plugin) {
  std::optional<std::string> offered;
  if (shared.install_running.load()) {
    // The installer owns the records while it runs; only what they hold is announced.
    offered = shared.update_progress.with(
        [](const std::optional<UpdateProgress>& p) { return p ? std::optional(p->version) : std::nullopt; });
  } else {
    // A failure leaves both records as they were, so a release offered earlier can still be
    // installed.
    auto result = plugin.check();
    if (!result) {
      log_line(fill(kLogUpdateCheckFailed, result.error().full()));
      return;
    }
    if (!*result) {
      shared.pending_update.set(std::nullopt);
      shared.update_progress.set(std::nullopt);
    } else {
      // Copied out first because the release itself is moved into pending_update below, while its
      // version is still needed for the announcement.
      const std::string version = (*result)->version;
      shared.update_progress.with([&](std::optional<UpdateProgress>& p) {
        // The same version keeps its record, so a failed installation's error stays visible.
        if (!p || p->version != version) p = UpdateProgress{version, std::nullopt, 0, 0, false, false};
      });
      shared.pending_update.set(std::move(*result));
      offered = version;
    }
  }
  if (!offered) {
    log_line(kLogUpdateUpToDate);
    return;
  }
  log_line(fill(kLogUpdateAvailable, *offered));
  refresh_tray(app, shared);
}

void update_check_thread(AppHandle& app, std::shared_ptr<Shared> shared, bool quick_first, UpdateCheckDeps deps) {
  Clock& clock = deps.clock ? *deps.clock : system_clock();
  auto plugin = deps.plugin ? deps.plugin : process_update_plugin();
  clock.sleep_for(quick_first ? kUpdateQuickFirstCheck : kUpdateFirstCheck);
  for (;;) {
    update_check_cycle(app, *shared, *plugin);
    clock.sleep_for(kUpdateCheckPeriod);
  }
}

}  // namespace talvex
