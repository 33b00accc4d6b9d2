#pragma once
// The updater as the update threads use it: check for a newer release, download and verify its
// package, install it the way this copy was installed, restart into it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/update/package_install.h"
#include "core/runtime/app_handle.h"
#include "core/update/updater.h"

namespace talvex {

class UpdatePlugin {
 public:
  virtual ~UpdatePlugin() = default;
  // Makes an updater (request time-out 120 s) and asks the endpoints for a newer release.
  virtual Result<std::optional<PendingUpdate>> check() = 0;
  virtual Result<DownloadedPackage> download(const PendingUpdate& release, const Updater::ChunkFn& on_chunk) = 0;
  // Verifies the package again, then installs it.
  virtual Result<void> install(const PendingUpdate& release, DownloadedPackage& package) = 0;
  // Ends the process through the application's exit path and starts the installed program; the real
  // one does not return.
  virtual void restart(AppHandle& app) = 0;
  // The program the restart starts: the installed one, which the clipboard holder is started from
  // before the restart too (the file this process was started from may be gone by then).
  virtual std::filesystem::path restart_program() const = 0;
};

// What an updater is made of. The process's own takes the endpoints and key of the application
// context, the compiled-in roots and the way this copy was installed; tests give their own.
struct UpdatePluginSetup {
  UpdaterConfig config;
  std::shared_ptr<ReleaseTransport> transport;
  Result<InstallTarget> target = fail("no installation target");
  CommandRunner run;  // run_command when empty
  bool as_root = false;
  // dpkg's database, which says which version of the package is installed.
  std::filesystem::path dpkg_admin_dir = kDpkgAdminDir;
  // restart_into when empty.
  std::function<void(AppHandle&, const std::filesystem::path&)> restart;
};
std::shared_ptr<UpdatePlugin> make_update_plugin(UpdatePluginSetup setup);

std::shared_ptr<UpdatePlugin> process_update_plugin();

inline constexpr std::chrono::seconds kUpdateRequestTimeout{120};

}  // namespace talvex
