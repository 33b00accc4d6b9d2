// The restart after an installed update, on the real shell: the installer's own flush and hand-off,
// then the shell's ordinary exit path with code 0, then the installed program is what the process
// would become.
#include <gtest/gtest.h>

#include "app/update/restart.h"
#include "app/update/update_install.h"
#include "config/page_assets.h"
#include "core/runtime/fs.h"
#include "core/runtime/thread.h"
#include "shell/run_events.h"
#include "shell/shell.h"
#include "tests/support/update_rig.h"

namespace talvex::test {
namespace {

TEST(UpdateRestart, GoesThroughTheShellExitPathIntoTheInstalledProgram) {
  UpdateRig rig;
  TempDir dir;
  const auto appimage = dir / "Lumen Quokkas.AppImage";
  ASSERT_TRUE(atomic_replace(appimage, "old program", 0755));
  auto pkg = rig.package(120'000, 21);
  TestHttpServer server(rig.ca);
  server.server().Get("/p.AppImage", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pkg.bytes, "application/octet-stream");
  });
  server.start();

  SharedInit init;
  init.reports_dir = dir / "reports";
  init.recordings_dir = dir / "recordings";
  auto shared = std::make_shared<Shared>(std::move(init));
  shared->phase.set(Phase::Ready);
  PendingUpdate release;
  release.version = "0.1.21";
  release.download_url = *parse_release_url(server.base() + "/p.AppImage");
  release.signature = pkg.signature;
  shared->pending_update.set(release);
  shared->update_progress.set(UpdateProgress{"0.1.21", std::nullopt, 0, 0, false, false});

  // The real updater with its real restart; only the roots, the key and the target are the test's.
  UpdatePluginSetup setup;
  setup.config = rig.config({server.base() + "/m.json"});
  setup.transport = rig.transport();
  setup.target = InstallTarget{InstallKind::AppImage, appimage};
  auto steps = std::make_shared<std::vector<std::string>>();
  auto steps_mu = std::make_shared<std::mutex>();
  auto note = [steps, steps_mu](std::string s) {
    std::lock_guard lock(*steps_mu);
    steps->push_back(std::move(s));
  };
  UpdateInstallDeps deps;
  deps.plugin = make_update_plugin(std::move(setup));
  deps.flush_error_counts = [note] { note("flush"); };
  deps.request_clipboard_handoff = [note](const std::filesystem::path& program) {
    note("handoff to " + program.string());
  };

  ShellSpec spec;
  spec.context = generated_context(embedded_page_assets());
  spec.single_instance = false;
  spec.on_run_event = make_run_event_handler([note](ShellApp&) { note("exit path"); });
  spec.setup = [shared, deps](ShellApp& app) { start_update_install(app, shared, deps); };
  // The installer's thread waits for the process to end and keeps its handle: the shell outlives the
  // test, as it outlives the program.
  auto* app = new ShellApp(std::move(spec));
  EXPECT_EQ(app->run(), 0);

  std::lock_guard lock(*steps_mu);
  EXPECT_EQ(*steps, (std::vector<std::string>{"flush", "handoff to " + appimage.string(), "exit path"}));
  EXPECT_EQ(pending_restart(), appimage);
  EXPECT_EQ(read_file(appimage).value_or(""), pkg.bytes);
}

}  // namespace
}  // namespace talvex::test
