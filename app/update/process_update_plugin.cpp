#include <unistd.h>

#include "app/update/package_install.h"
#include "app/update/restart.h"
#include "app/update/update_plugin.h"
#include "config/app_context.h"
#include "core/update/https_release_transport.h"
#include "core/update/package_version.h"
#include "core/runtime/fs.h"

namespace talvex {
namespace {

const char* kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::Deb: return "deb";
    case InstallKind::Rpm: return "rpm";
    case InstallKind::AppImage: break;
  }
  return "appimage";
}

class SetupUpdatePlugin final : public UpdatePlugin {
 public:
  explicit SetupUpdatePlugin(UpdatePluginSetup setup) : s_(std::move(setup)) {
    if (s_.target && !s_.config.kind) s_.config.kind = kind_name(s_.target->kind);
    if (!s_.run) s_.run = run_command;
    if (!s_.restart) s_.restart = [](AppHandle& app, const std::filesystem::path& p) { restart_into(app, p); };
  }

  Result<std::optional<PendingUpdate>> check() override {
    auto updater = Updater::make(s_.config, s_.transport);
    if (!updater) return std::unexpected(updater.error());
    return updater->check();
  }

  Result<DownloadedPackage> download(const PendingUpdate& release, const Updater::ChunkFn& on_chunk) override {
    auto updater = Updater::make(s_.config, s_.transport);
    if (!updater) return std::unexpected(updater.error());
    return updater->download(release, on_chunk);
  }

  Result<void> install(const PendingUpdate& release, DownloadedPackage& package) override {
    if (!s_.target) return std::unexpected(s_.target.error());
    auto updater = Updater::make(s_.config, s_.transport);
    if (!updater) return std::unexpected(updater.error());
    // An AppImage carries no version that can be read without running it: its signature is its only
    // check, made on the very file that is renamed into place.
    if (s_.target->kind == InstallKind::AppImage)
      return replace_appimage(s_.target->program, package.fd(), [&](int fd) { return updater->verify(release, fd); });
    // The package tool runs as root: it gets a sealed copy, verified and read after sealing, so the
    // downloaded file (writable by any process of this user) can no longer change what it installs.
    auto sealed = SealedPackage::copy_of(package.fd());
    if (!sealed) return std::unexpected(sealed.error());
    if (auto v = updater->verify(release, sealed->fd()); !v) return v;
    auto version = package_version(s_.target->kind, *sealed);
    if (!version) return std::unexpected(version.error());
    if (auto v = check_package_version(*version, release.version, s_.config.current_version); !v) return v;
    // rpm -U refuses an older package by itself; dpkg -i only warns and downgrades.
    if (s_.target->kind == InstallKind::Deb) {
      auto installed = installed_deb_version(s_.dpkg_admin_dir);
      if (!installed) return std::unexpected(installed.error());
      if (auto v = check_installed_version(*version, *installed); !v) return v;
    }
    return install_package(s_.target->kind, sealed->path(), s_.as_root, s_.run);
  }

  void restart(AppHandle& app) override { s_.restart(app, restart_program()); }

  std::filesystem::path restart_program() const override { return s_.target ? s_.target->program : running_program(); }

 private:
  UpdatePluginSetup s_;
};

}  // namespace

std::shared_ptr<UpdatePlugin> make_update_plugin(UpdatePluginSetup setup) {
  return std::make_shared<SetupUpdatePlugin>(std::move(setup));
}

std::shared_ptr<UpdatePlugin> process_update_plugin() {
  static const std::shared_ptr<UpdatePlugin> plugin = [] {
    UpdatePluginSetup s;
    s.config.endpoints = update_endpoints();
    s.config.pubkey = update_public_key();
    s.config.current_version = kAppVersion;
    s.config.timeout = kUpdateRequestTimeout;
    s.transport = std::make_shared<HttpsReleaseTransport>();
    s.target = detect_install_target(env_var("APPIMAGE"), env_var("APPDIR"), running_program(), kDpkgAdminDir,
                                     rpm_knows_package);
    s.as_root = ::geteuid() == 0;
    return make_update_plugin(std::move(s));
  }();
  return plugin;
}

}  // namespace talvex
