/*
 * Carries one offered release through download, waiting, installation and restart on a thread of
 * its own. The release comes from pending_update, install_running admits one installation at a
 * time, and the shared progress record carries byte counts, the waiting state and errors. Failures
 * after the flag is claimed go through one helper that frees the flag and records the error, so a
 * later attempt can run. After a successful installation the flag stays set while the process
 * restarts.
 */
#include "app/update/update_install.h"

#include <algorithm>

#include "app/paste/paste_worker.h"
#include "app/status/status.h"
#include "config/app_context.h"
#include "core/log/applog.h"
#include "core/runtime/thread.h"

namespace talvex {
namespace {

// Fills the placeholders from left to right and searches on behind each inserted value, so a "{}"
// inside an error text is not taken for a placeholder. Surplus values are dropped.
std::string fill(std::string pattern, std::initializer_list<std::string_view> values) {
  std::size_t from = 0;
  for (auto v : values) {
    auto at = pattern.find("{}", from);
    if (at == std::string::npos) break;
    pattern.replace(at, 2, v);
    from = at + v.size();
  }
  return pattern;
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return s;
}

void set_progress(Shared& shared, const std::function<void(UpdateProgress&)>& change) {
  shared.update_progress.with([&](std::optional<UpdateProgress>& p) {
    if (p) change(*p);
  });
}

void fail_installation(AppHandle& app, Shared& shared, const std::string& error) {
  shared.install_running.store(false);
  set_progress(shared, [&](UpdateProgress& p) {
    p.installing = false;
    p.waiting = false;
    p.error = error;
  });
  refresh_tray(app, shared);
  log_line(fill(kLogUpdateFailed, {error}));
}

}  // namespace

void update_download_progress(Guarded<std::optional<UpdateProgress>>& progress, std::uint64_t chunk,
                              std::optional<std::uint64_t> content_length) {
  progress.with([&](std::optional<UpdateProgress>& p) {
    if (!p) return;
    p->done += chunk;
    p->total = content_length.value_or(0);
  });
}

// The host must match exactly and the first match wins, so with a pair listed in both directions
// an address is swapped once and not back.
std::optional<ReleaseUrl> swapped_release_url(const ReleaseUrl& url,
                                              const std::vector<std::pair<std::string, std::string>>& host_swap) {
  if (url.scheme != "https") return std::nullopt;
  for (const auto& [host, partner] : host_swap) {
    if (url.host == host) {
      ReleaseUrl out = url;
      out.host = partner;
      return out;
    }
  }
  return std::nullopt;
}

void update_install_thread(AppHandle& app, std::shared_ptr<Shared> shared, UpdateInstallDeps deps) {
  Clock& clock = deps.clock ? *deps.clock : system_clock();
  auto plugin = deps.plugin ? deps.plugin : process_update_plugin();

  // 1.-3.
  std::optional<PendingUpdate> release = shared->pending_update.get();
  if (!release) {
    log_line(kLogUpdateNoUpdate);
    return;
  }
  // The exchange tests and claims the flag in one step, so of two threads started together one
  // goes on and the other leaves without touching the progress record.
  if (shared->install_running.exchange(true)) return;
  shared->update_progress.with([](std::optional<UpdateProgress>& p) {
    if (p) p = UpdateProgress{p->version, std::nullopt, 0, 0, true, false};
  });
  refresh_tray(app, *shared);

  // 4. Download, refreshing the page at most every 250 ms.
  Instant noted = clock.now();
  Updater::ChunkFn on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> length) {
    update_download_progress(shared->update_progress, chunk, length);
    // Bytes are counted for every chunk, but the refresh is spaced out: with chunks 100, 200 and
    // 300 ms after the start, only the third refreshes, and the next must come after 550 ms.
    if (clock.now() - noted > kUpdateRefreshGap) {
      noted = clock.now();
      refresh_tray(app, *shared);
    }
  };
  auto package = plugin->download(*release, on_chunk);

  // 5. One retry from the partner host, unless the package itself was refused.
  if (!package) {
    const std::string error = package.error().full();
    // The error text alone tells a refused package from a failed transfer, so rewording signature
    // errors would change which downloads are retried.
    if (ascii_lower(error).find("signature") != std::string::npos) return fail_installation(app, *shared, error);
    auto partner = swapped_release_url(release->download_url, deps.host_swap);
    if (!partner) return fail_installation(app, *shared, error);
    log_line(fill(kLogUpdateRetry, {release->download_url.text(), error, partner->text()}));
    // Chunks are added to done, so without the reset a 10 MB retry after 4 MB of a broken attempt
    // would end at 14 MB.
    set_progress(*shared, [](UpdateProgress& p) { p.done = 0; });
    refresh_tray(app, *shared);
    PendingUpdate retry = *release;
    retry.download_url = *partner;
    noted = clock.now();
    package = plugin->download(retry, on_chunk);
    if (!package) return fail_installation(app, *shared, package.error().full());
  }

  // 6.
  log_line(fill(kLogUpdateDownloaded, {release->version, std::to_string(package->size())}));

  // 7. A dictation in progress is never disturbed.
  if (!dictation_idle(*shared)) {
    set_progress(*shared, [](UpdateProgress& p) { p.waiting = true; });
    refresh_tray(app, *shared);
    while (!dictation_idle(*shared)) clock.sleep_for(kUpdateIdlePoll);
    set_progress(*shared, [](UpdateProgress& p) { p.waiting = false; });
    refresh_tray(app, *shared);
  }

  // 8.
  if (auto installed = plugin->install(*release, *package); !installed) {
    package->release();
    return fail_installation(app, *shared, installed.error().full());
  }

  // 9. The restart never returns, so the downloaded package's folder goes now.
  package->release();
  log_line(fill(kLogUpdateInstalled, {release->version}));
  // Both hooks must run before the restart, which does not return in the real plugin; an empty
  // hook is skipped.
  if (deps.flush_error_counts) deps.flush_error_counts();
  if (deps.request_clipboard_handoff) deps.request_clipboard_handoff(plugin->restart_program());
  plugin->restart(app);
}

UpdateInstallDeps production_install_deps(const std::shared_ptr<Shared>& shared) {
  UpdateInstallDeps deps;
  deps.plugin = process_update_plugin();
  deps.host_swap = update_download_host_swap();
  // A weak pointer keeps these dependencies from prolonging the life of the shared state; once
  // that is gone, the flush does nothing.
  std::weak_ptr<Shared> weak = shared;
  deps.flush_error_counts = [weak] {
    if (auto s = weak.lock()) s->error_counts.flush();
  };
  deps.request_clipboard_handoff = [](const std::filesystem::path& program) { request_clipboard_handoff(program); };
  return deps;
}

void start_update_install(AppHandle& app, std::shared_ptr<Shared> shared) {
  // Built in a statement of its own because it reads shared, which the next call moves from.
  auto deps = production_install_deps(shared);
  start_update_install(app, std::move(shared), std::move(deps));
}

void start_update_install(AppHandle& app, std::shared_ptr<Shared> shared, UpdateInstallDeps deps) {
  // The thread shares ownership of the state but holds app by reference, so app must outlive it.
  auto thread = try_spawn_thread("talvex-update-install", [&app, shared = std::move(shared), deps = std::move(deps)] {
    update_install_thread(app, shared, deps);
  });
  if (!thread) fatal("spawn update thread");
}

}  // namespace talvex
