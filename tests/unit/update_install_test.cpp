/*
 * Drives an update from a stored offer to the restart: download, retry on a partner host, checks
 * of signature and version, the wait for a dictation to end, and installation as AppImage, deb or
 * rpm. The fixture puts an offer into Shared, wraps the real updater in a NotingPlugin and runs
 * update_install_thread, then reads the outcome from Shared, the recorded events, the log and the
 * disk. A successful run leaves install_running set, so tests that loop over cases clear it before
 * the next one. Other tests call the parts directly: file replacement, detection of the install
 * kind, running commands, the restart's exec and the host swap.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fstream>

#include <gtest/gtest.h>

#include "app/status/status.h"
#include "app/update/package_install.h"
#include "app/update/restart.h"
#include "app/update/update_install.h"
#include "config/app_context.h"
#include "core/runtime/fs.h"
#include "tests/support/command_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/update_rig.h"

namespace talvex {
namespace {

using test::log_count;
using test::RecordingAppHandle;
using test::TempDir;
using test::TestHttpServer;
using test::UpdateRig;

std::shared_ptr<Shared> fresh_shared() {
  SharedInit init;
  init.reports_dir = "/tmp/r";
  init.recordings_dir = "/tmp/h";
  auto s = std::make_shared<Shared>(std::move(init));
  // With the phase at Ready a downloaded package installs at once. During a recording
  // update_install_thread would wait, and most tests here call it on their own thread.
  s->phase.set(Phase::Ready);
  return s;
}

// Wraps the real updater: notes what the installer looked like when installation began, and the
// order of the last steps.
class NotingPlugin final : public UpdatePlugin {
 public:
  NotingPlugin(std::shared_ptr<UpdatePlugin> real, std::shared_ptr<Shared> shared)
      : real_(std::move(real)), shared_(std::move(shared)) {}
  Result<std::optional<PendingUpdate>> check() override { return real_->check(); }
  Result<DownloadedPackage> download(const PendingUpdate& r, const Updater::ChunkFn& f) override {
    return real_->download(r, f);
  }
  // The step is noted before the real installation runs, so steps() lists attempts, including
  // those that then fail. The progress is copied first, and before_install then gets its chance to
  // change the downloaded file before the real updater takes it.
  Result<void> install(const PendingUpdate& r, DownloadedPackage& p) override {
    note("install");
    progress_at_install = shared_->update_progress.get();
    if (before_install) before_install(p);
    return real_->install(r, p);
  }
  void restart(AppHandle& app) override {
    // The real plugin ends in the restart callback of the setup, which records and returns here,
    // so the step can be noted afterwards.
    real_->restart(app);
    note("restart");
  }
  fs::path restart_program() const override { return real_->restart_program(); }
  void note(std::string step) {
    // Steps are noted on the installation thread while a test may be polling steps(), so both
    // sides take the lock.
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Written without the lock. A reader on another thread must first have seen a later step through
  // steps(), whose lock makes this value visible.
  std::optional<UpdateProgress> progress_at_install;
  std::function<void(DownloadedPackage&)> before_install;

 private:
  std::shared_ptr<UpdatePlugin> real_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// One UpdateRig serves the whole suite, while folders, app handle and Shared are new for each
// test. Within a test they carry over from case to case, so loops have to reset what they check.
class UpdateInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new UpdateRig(); }
  static void TearDownTestSuite() { delete rig_; }
  static UpdateRig* rig_;

  void SetUp() override {
    // The old content shows whether an installation has replaced the file, and the mode 0755 set
    // next is what the replaced file must show again.
    std::ofstream(dir_ / "Lumen.AppImage") << "old program";
    ::chmod((dir_ / "Lumen.AppImage").c_str(), 0755);
    empty_dpkg_root();
  }
  // A package database of its own, holding nothing, unless a test installs into it.
  void empty_dpkg_root() {
    // Both the database and the installed files go, so a test can call this between cases without
    // the last case's package showing up in either place.
    for (const char* d : {"var", "usr"}) fs::remove_all(root_ / d);
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root_ / d);
    // An empty status file is a valid database with no packages.
    ASSERT_TRUE(atomic_replace(root_ / "var/lib/dpkg/status", ""));
  }
  // The real dpkg, installing into that root.
  Result<void> dpkg_in_root(std::vector<std::string> args) {
    // --root moves both the database and the installed files into the scratch folder. The two
    // force options let dpkg work there without root rights, which it would otherwise need for the
    // installation itself and for the chroot around package scripts.
    std::vector<std::string> argv{"/usr/bin/dpkg", "--root=" + root_.path().string(), "--force-not-root",
                                  "--force-script-chrootless"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  }

  // The real updater installing an AppImage on a temporary file, restarting into a recorder.
  std::shared_ptr<NotingPlugin> plugin(Result<InstallTarget> target = fail("unset"), CommandRunner run = nullptr) {
    UpdatePluginSetup setup;
    // This endpoint is not contacted: the tests put their offer straight into Shared and do not
    // call check().
    setup.config = rig_->config({"https://127.0.0.1:9/m.json"});
    setup.transport = rig_->transport();
    // A failed target, which is also the default, selects the AppImage in dir_, so a test cannot
    // use this helper to pass on a failed detection.
    setup.target = target ? target : Result<InstallTarget>(InstallTarget{InstallKind::AppImage, appimage()});
    setup.run = std::move(run);
    // Fixed to false so that the expected commands begin with pkexec whichever user runs the
    // tests.
    setup.as_root = false;
    // The installed version is looked up in this scratch database, so a package on the machine
    // itself has no influence.
    setup.dpkg_admin_dir = root_ / "var/lib/dpkg";
    // Records instead of replacing the process. The download folders are counted at this moment
    // because a real restart would not return to remove any that are left.
    setup.restart = [this](AppHandle&, const fs::path& program) {
      restarted_into_ = program;
      downloads_at_restart_ = downloads_left();
    };
    return std::make_shared<NotingPlugin>(make_update_plugin(std::move(setup)), shared_);
  }
  UpdateInstallDeps deps(std::shared_ptr<NotingPlugin> p) {
    UpdateInstallDeps d;
    d.plugin = p;
    d.host_swap = {{"127.0.0.1", "127.0.0.2"}, {"example.invalid", "127.0.0.1"}};
    // Both callbacks write to the plugin's own list of steps, which makes their order relative to
    // install and restart checkable.
    d.flush_error_counts = [p] { p->note("flush"); };
    d.request_clipboard_handoff = [p](const fs::path& program) { p->note("handoff to " + program.string()); };
    return d;
  }
  // Replaces both the offer and the progress record. The url must parse, since the result is
  // dereferenced unchecked.
  void offer(const std::string& url, const std::string& signature, const std::string& version = "0.1.21") {
    PendingUpdate p;
    p.version = version;
    p.download_url = *parse_release_url(url);
    p.signature = signature;
    p.timeout = std::chrono::seconds(30);
    shared_->pending_update.set(p);
    // Leftovers of an earlier attempt: a run that starts must wipe them, and a request that is
    // turned away must leave them as they are.
    shared_->update_progress.set(UpdateProgress{version, "an old error", 1, 2, false, false});
  }
  // Download folders still in the updater's temporary folder.
  std::size_t downloads_left() const {
    std::size_t n = 0;
    // Counts by name prefix, so other entries in the folder do not matter; each comparison adds 0
    // or 1.
    for (const auto& e : fs::directory_iterator(rig_->downloads.path()))
      n += e.path().filename().string().starts_with("talvex-update-");
    return n;
  }
  fs::path appimage() const { return dir_ / "Lumen.AppImage"; }
  std::string appimage_bytes() const { return read_file(appimage()).value_or(""); }
  std::vector<std::string> status_updates() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events_named("status")) {
      auto j = parse_json_strict(e.payload);
      // A payload that does not parse becomes "?" instead of being skipped, so the positions still
      // correspond to the events.
      out.push_back(j ? dump_json((*j)["update"]) : "?");
    }
    return out;
  }

  TempDir dir_;
  TempDir root_;  // a scratch root for dpkg
  RecordingAppHandle app_;
  std::shared_ptr<Shared> shared_ = fresh_shared();
  // Empty means that no restart was reached. Loops reset it, or a success in one case would hide a
  // missing restart in the next.
  std::optional<fs::path> restarted_into_;
  std::optional<std::size_t> downloads_at_restart_;
};
UpdateRig* UpdateInstall::rig_ = nullptr;

TEST_F(UpdateInstall, RetriesOnThePartnerHostThenInstallsAndRestarts) {
  auto pkg = rig_->package(400'000, 11);
  TestHttpServer first(rig_->ca), partner(rig_->ca);
  // The first host breaks off half way, so its bytes must not count towards the retry.
  first.server().Get("/rel/pkg.AppImage", [&](const httplib::Request&, httplib::Response& res) {
    // The full length of 400,000 is announced, but only the slices at 0, 50,000 and 100,000 are
    // sent. At offset 150,000 the provider gives up and the connection breaks.
    res.set_content_provider(pkg.bytes.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= 150'000) return false;
                               sink.write(pkg.bytes.data() + offset, 50'000);
                               return true;
                             });
  });
  std::string partner_query;
  partner.server().Get("/rel/pkg.AppImage", [&](const httplib::Request& req, httplib::Response& res) {
    // Kept to show that the swapped address still carries the query.
    partner_query = req.get_param_value("v");
    res.set_content(pkg.bytes, "application/octet-stream");
  });
  first.start("127.0.0.1");
  // The partner listens on the same port, because the swap changes the host and leaves the port
  // alone.
  partner.start("127.0.0.2", first.port());
  const std::string url = first.base() + "/rel/pkg.AppImage?v=7";
  offer(url, pkg.signature);
  auto p = plugin();
  const std::string retry_url = "https://127.0.0.2:" + std::to_string(first.port()) + "/rel/pkg.AppImage?v=7";

  update_install_thread(app_, shared_, deps(p));

  EXPECT_EQ(partner_query, "7");
  bool retry_logged = false;
  // The reason inside the brackets depends on the network error, so just the text before and after
  // it is compared.
  for (const auto& line : applog_snapshot())
    if (line.find("talvex: update download from " + url + " failed (") != std::string::npos &&
        line.ends_with("), retrying " + retry_url))
      retry_logged = true;
  EXPECT_TRUE(retry_logged);
  EXPECT_EQ(log_count("talvex: update 0.1.21 downloaded (400000 bytes), signature ok"), 1u);
  EXPECT_EQ(log_count("talvex: update 0.1.21 installed, restarting"), 1u);
  EXPECT_EQ(appimage_bytes(), pkg.bytes);
  struct stat st{};
  ::stat(appimage().c_str(), &st);
  // The downloaded package does not decide the mode: the program must be executable again for the
  // restart.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The holder that keeps the clipboard across the restart is the program the restart starts.
  EXPECT_EQ(p->steps(), (std::vector<std::string>{"install", "flush", "handoff to " + appimage().string(), "restart"}));
  EXPECT_EQ(restarted_into_, appimage());
  EXPECT_EQ(downloads_at_restart_, 0u);  // the restart never returns to remove it
  // Stays set after a success, which keeps a second installation from starting while the process
  // is being replaced.
  EXPECT_TRUE(shared_->install_running.load());
  auto progress = shared_->update_progress.get();
  // Had the 150,000 bytes sent by the first host stayed in the count, this could read 550,000.
  EXPECT_EQ(progress->done, 400'000u);  // the broken first attempt's bytes were dropped
  EXPECT_EQ(progress->total, 400'000u);
  EXPECT_TRUE(progress->installing);
  EXPECT_FALSE(progress->error);
  // The first status after the start shows the fresh record; the retry shows done back at 0.
  auto updates = status_updates();
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[0],
            R"({"version":"0.1.21","installing":true,"waiting":false,"done":0,"total":0,"error":null})");
  // A chunk raises done in the same step that sets total, so 0 of 400000 appears only once the
  // record has been put back for a retry. The search starts at the second update because the first
  // was checked above.
  EXPECT_NE(std::find_if(updates.begin() + 1, updates.end(),
                         [](const std::string& u) { return u.find("\"done\":0,\"total\":400000") != std::string::npos; }),
            updates.end());
}

// Failures that end the installation at once: the partner host is never asked.
TEST_F(UpdateInstall, FailuresThatAreNotRetried) {
  auto pkg = rig_->package(100'000, 12);
  std::string flipped = pkg.bytes;
  // Turns over one bit of the last byte. The length stays right, so the signature is what must
  // reveal the change.
  flipped[99'999] = static_cast<char>(flipped[99'999] ^ 1);
  TestHttpServer first(rig_->ca), partner(rig_->ca);
  first.server().Get("/flipped", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(flipped, "application/octet-stream");
  });
  first.server().Get("/gone", [&](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  std::atomic<int> partner_hits{0};
  // Answers any path with the genuine package, so a retry would both be counted and succeed.
  partner.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++partner_hits;
    res.set_content(pkg.bytes, "application/octet-stream");
  });
  first.start("127.0.0.1");
  partner.start("127.0.0.2", first.port());
  const std::string port = std::to_string(first.port());
  // The three rows fail for different reasons: changed content, a plain http address, and a status
  // 410 from a host name that has no partner in host_swap.
  struct Case {
    std::string url;
    std::string signature;
    const char* error;
  } cases[] = {
      {first.base() + "/flipped", pkg.signature, "signature verification failed"},
      {"http://127.0.0.1:" + port + "/plain", pkg.signature, "refusing to download the package over http"},
      {"https://localhost:" + port + "/gone", pkg.signature, "410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    offer(c.url, c.signature);
    auto p = plugin();
    update_install_thread(app_, shared_, deps(p));
    EXPECT_EQ(partner_hits.load(), 0);
    EXPECT_FALSE(shared_->install_running.load());
    auto progress = shared_->update_progress.get();
    ASSERT_TRUE(progress->error);
    EXPECT_NE(progress->error->find(c.error), std::string::npos) << *progress->error;
    EXPECT_FALSE(progress->installing);
    EXPECT_EQ(log_count("talvex: update failed: " + *progress->error), 1u);
    // Not even "install" was noted, so a bad signature already ends the run in the download step.
    EXPECT_TRUE(p->steps().empty());
    EXPECT_EQ(appimage_bytes(), "old program");
    // The offer survives a failure, so a later request can try it again.
    EXPECT_TRUE(shared_->pending_update.get());
  }
}

// The no-retry rule reads the word in any letter case.
TEST_F(UpdateInstall, SignatureInAnyCaseIsNotRetried) {
  // A plugin whose download fails with a chosen text and notes the address asked for. Without
  // servers in play, the text alone decides whether a retry follows.
  class Refusing final : public UpdatePlugin {
   public:
    Result<std::optional<PendingUpdate>> check() override { return std::optional<PendingUpdate>(); }
    Result<DownloadedPackage> download(const PendingUpdate& r, const Updater::ChunkFn&) override {
      urls.push_back(r.download_url.text());
      return fail(text);
    }
    Result<void> install(const PendingUpdate&, DownloadedPackage&) override { return {}; }
    void restart(AppHandle&) override {}
    fs::path restart_program() const override { return {}; }
    std::string text;
    std::vector<std::string> urls;
  };
  for (const char* text : {"Signature mismatch", "bad SIGNATURE", "the package SiGnAtUrE is wrong", "connection reset"}) {
    offer("https://127.0.0.1:4431/p", "sig");
    auto p = std::make_shared<Refusing>();
    p->text = text;
    UpdateInstallDeps d;
    d.plugin = p;
    d.host_swap = {{"127.0.0.1", "127.0.0.2"}};
    update_install_thread(app_, shared_, d);
    // The other three texts contain the word "signature" in some mix of cases and must stop after
    // one address; this one goes on to the partner.
    const bool retried = std::string_view(text) == "connection reset";
    EXPECT_EQ(p->urls.size(), retried ? 2u : 1u) << text;
    if (retried) {
      EXPECT_EQ(p->urls[1], "https://127.0.0.2:4431/p");
    }
    // The record holds the plugin's text unchanged, also after the retry failed.
    EXPECT_EQ(shared_->update_progress.get()->error, text);
  }
}

TEST_F(UpdateInstall, ADownloadedPackageWaitsForTheDictationToEnd) {
  auto pkg = rig_->package(50'000, 13);
  TestHttpServer server(rig_->ca);
  server.server().Get("/p", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pkg.bytes, "application/octet-stream");
  });
  server.start();
  offer(server.base() + "/p", pkg.signature);
  // Set before the start, so the finished download is sure to meet a recording and has to wait.
  shared_->phase.set(Phase::Recording);
  auto p = plugin();
  // Runs on a thread of its own, unlike the direct calls in other tests, so the phase can be
  // changed while the installation waits.
  start_update_install(app_, shared_, deps(p));

  ASSERT_TRUE(test::wait_until([&] { return shared_->update_progress.get()->waiting; }, std::chrono::seconds(60)));
  // Moving from one busy phase to another must not count as the end of the dictation.
  shared_->phase.set(Phase::HandsFree);
  shared_->phase.set(Phase::Transcribing);
  EXPECT_TRUE(p->steps().empty());
  EXPECT_EQ(appimage_bytes(), "old program");
  shared_->phase.set(Phase::Ready);
  // The four steps are install, flush, handoff and restart. Waiting for the last of them also
  // means that progress_at_install has been written before it is read below.
  ASSERT_TRUE(test::wait_until([&] { return p->steps().size() == 4; }, std::chrono::seconds(60)));
  ASSERT_TRUE(p->progress_at_install);
  // The waiting flag is cleared before the installation begins, not after it.
  EXPECT_FALSE(p->progress_at_install->waiting);
  EXPECT_TRUE(p->progress_at_install->installing);
  EXPECT_EQ(appimage_bytes(), pkg.bytes);
}

TEST_F(UpdateInstall, RequestsWithoutAnOfferOrDuringAnInstallationDoNothing) {
  const auto before = log_count(kLogUpdateNoUpdate);
  // Without an offer the thread logs one line and ends: no record, no event, and install_running
  // is not left set.
  update_install_thread(app_, shared_, deps(plugin()));
  EXPECT_EQ(log_count(kLogUpdateNoUpdate), before + 1);
  EXPECT_FALSE(shared_->install_running.load());
  EXPECT_FALSE(shared_->update_progress.get());
  EXPECT_TRUE(app_.events().empty());

  offer("https://127.0.0.1:9/p", "sig");
  // Plays an installation that is already running. The second request must leave the offer's old
  // record alone and send nothing to the page.
  shared_->install_running.store(true);
  auto p = plugin();
  update_install_thread(app_, shared_, deps(p));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(shared_->update_progress.get()->error, "an old error");
  // The flag belongs to the running installation, so the request that was turned away must not
  // clear it.
  EXPECT_TRUE(shared_->install_running.load());
}

// The deb way: the exact argument vector, run on the verified file in its private folder; a failing
// installation leaves the offer for the next request, which starts clean.
TEST_F(UpdateInstall, DebThroughTheRunnerAndAFailedInstallation) {
  auto pkg = rig_->deb("0.1.21");
  TestHttpServer server(rig_->ca);
  server.server().Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pkg.bytes, "application/octet-stream");
  });
  server.start();
  offer(server.base() + "/p.deb", pkg.signature);
  std::vector<std::vector<std::string>> runs;
  std::string seen_bytes;
  bool fail_it = true;
  // Takes the place of the package tool. It reads the file through the path in the arguments, as
  // the tool would, and fails for as long as fail_it is set.
  auto runner = [&](const std::vector<std::string>& argv) -> Result<void> {
    runs.push_back(argv);
    seen_bytes = read_file(argv.back()).value_or("");
    if (fail_it) return fail("dpkg failed: exit status 1: dependency problems");
    return {};
  };
  // Both runs below share this plugin, so its list of steps grows across them.
  auto p = plugin(InstallTarget{InstallKind::Deb, kDebProgramPath}, runner);
  update_install_thread(app_, shared_, deps(p));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 4u);
  EXPECT_EQ(runs[0][0], "/usr/bin/pkexec");
  EXPECT_EQ(runs[0][1], "/usr/bin/dpkg");
  EXPECT_EQ(runs[0][2], "-i");
  // A name in this process's descriptor table, which the root-run package tool can open as well.
  EXPECT_TRUE(runs[0][3].starts_with("/proc/" + std::to_string(::getpid()) + "/fd/")) << runs[0][3];
  EXPECT_EQ(seen_bytes, pkg.bytes);
  EXPECT_EQ(downloads_left(), 0u);  // released after the failure
  auto progress = shared_->update_progress.get();
  // The installation step puts its own words before the runner's error.
  EXPECT_EQ(progress->error, "the package could not be installed: dpkg failed: exit status 1: dependency problems");
  EXPECT_FALSE(progress->installing);
  EXPECT_FALSE(progress->waiting);
  // The failure came after the download, so the count remains at the full size until the next run
  // resets it.
  EXPECT_EQ(progress->done, pkg.bytes.size());
  EXPECT_FALSE(shared_->install_running.load());
  EXPECT_TRUE(shared_->pending_update.get());
  EXPECT_EQ(p->steps(), std::vector<std::string>{"install"});

  fail_it = false;
  // The number of events so far is the index of the first event of the second run, which must show
  // a clean record.
  const auto statuses = app_.events_named("status").size();
  update_install_thread(app_, shared_, deps(p));
  EXPECT_EQ(dump_json((*parse_json_strict(app_.events_named("status")[statuses].payload))["update"]),
            R"({"version":"0.1.21","installing":true,"waiting":false,"done":0,"total":0,"error":null})");
  // The first "install" is the failed attempt; the rest belong to the second run.
  EXPECT_EQ(p->steps(),
            (std::vector<std::string>{"install", "install", "flush", "handoff to /usr/bin/talvex", "restart"}));
  EXPECT_EQ(restarted_into_, fs::path(kDebProgramPath));
  EXPECT_EQ(downloads_at_restart_, 0u);

  // With root rights already there, pkexec is left out.
  EXPECT_EQ(dpkg_install_argv("/tmp/x/package", true), (std::vector<std::string>{"/usr/bin/dpkg", "-i", "/tmp/x/package"}));
}

// A package installs only as the version the release offered, newer than the running 0.1.20: a
// manifest host that offers an old, genuinely signed package under a new number gets nothing
// installed. The version is read from the package itself (deb control field, rpm header).
TEST_F(UpdateInstall, ThePackageMustHoldTheOfferedNewerVersion) {
  // package_version is what the package itself carries, offered is what the release claims. Each
  // package is validly signed, so a refusal can come only from comparing the versions.
  struct Case {
    const char* name;
    InstallKind kind;
    std::string package_version;
    std::string offered;
    const char* error;  // null: installed
  } cases[] = {
      {"deb, as offered", InstallKind::Deb, "0.1.21", "0.1.21", nullptr},
      {"deb, an old package offered as 9.9.9", InstallKind::Deb, "0.1.19", "9.9.9",
       "the package holds version 0.1.19, not the offered version 9.9.9"},
      {"deb, the running version offered as newer", InstallKind::Deb, "0.1.20", "0.1.21",
       "the package holds version 0.1.20, not the offered version 0.1.21"},
      {"rpm, as offered", InstallKind::Rpm, "0.1.21", "0.1.21", nullptr},
      {"rpm, an old package offered as 9.9.9", InstallKind::Rpm, "0.1.19", "9.9.9",
       "the package holds version 0.1.19, not the offered version 9.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = c.kind == InstallKind::Rpm ? rig_->rpm(c.package_version) : rig_->deb(c.package_version);
    TestHttpServer server(rig_->ca);
    server.server().Get("/p", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(pkg.bytes, "application/octet-stream");
    });
    server.start();
    offer(server.base() + "/p", pkg.signature, c.offered);
    std::vector<std::string> ran;
    auto p = plugin(InstallTarget{c.kind, kDebProgramPath}, [&](const std::vector<std::string>& argv) -> Result<void> {
      ran = argv;
      return {};
    });
    // A restart recorded by the previous case would otherwise count for this one.
    restarted_into_.reset();
    const std::string failure_line = std::string("talvex: update failed: ") + (c.error ? c.error : "");
    // The deb and rpm rows for 9.9.9 expect the same error text, so the log is counted relative to
    // this point instead of from zero.
    const auto failures_before = log_count(failure_line);
    update_install_thread(app_, shared_, deps(p));
    auto progress = shared_->update_progress.get();
    if (!c.error) {
      // The four arguments are pkexec, the tool, its option and the package, so the tool is at
      // index 1.
      ASSERT_EQ(ran.size(), 4u);
      EXPECT_EQ(ran[1], c.kind == InstallKind::Rpm ? "/usr/bin/rpm" : "/usr/bin/dpkg");
      EXPECT_EQ(restarted_into_, fs::path(kDebProgramPath));
      EXPECT_FALSE(progress->error);
    } else {
      EXPECT_TRUE(ran.empty());
      EXPECT_FALSE(restarted_into_);
      EXPECT_EQ(progress->error, c.error);
      EXPECT_EQ(log_count(failure_line), failures_before + 1);
    }
    EXPECT_EQ(downloads_left(), 0u);
    shared_->install_running.store(false);
  }
}

// Any process of the user can reach the downloaded file in its private folder; whatever it does
// there after the download, the package tool (root, after one password prompt) installs the bytes
// that were verified, or nothing. Here it is the real dpkg, installing into a scratch root.
TEST_F(UpdateInstall, ThePackageToolInstallsExactlyTheVerifiedBytes) {
  auto genuine = rig_->deb("0.1.21");
  auto other = rig_->deb("0.1.21");  // signed too, but for another download
  // Both packages hold version 0.1.21, so the version check could not tell them apart; the added
  // bytes make sure that the contents differ.
  other.bytes += std::string(10, '\0');
  TestHttpServer server(rig_->ca);
  server.server().Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(genuine.bytes, "application/octet-stream");
  });
  server.start();
  struct Case {
    const char* name;
    std::function<void(const fs::path& downloaded)> tamper;
    bool installs;
  } cases[] = {
      {"another file renamed over it",
       [&](const fs::path& f) {
         // The rename gives the name a new file, while the descriptor that the updater holds still
         // refers to the verified one. The installation therefore goes on with the genuine bytes.
         ASSERT_TRUE(atomic_replace(f.parent_path() / "swap", other.bytes, 0600));
         fs::rename(f.parent_path() / "swap", f);
       },
       true},
      {"rewritten in place",
       [&](const fs::path& f) {
         // This writes into the very file that the open descriptor refers to. The signature no
         // longer fits, and the installation must be refused.
         ASSERT_TRUE(write_file_in_place(f, other.bytes, 0600));
       },
       false},
      {"left alone", [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package goes into this root, new for each case. The updater's check for an installed
    // version reads root_ instead, which stays empty, so an earlier case cannot make the offer
    // look outdated.
    TempDir root;
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root / d);
    ASSERT_TRUE(atomic_replace(root / "var/lib/dpkg/status", ""));
    offer(server.base() + "/p.deb", genuine.signature);
    std::string seen;
    auto p = plugin(InstallTarget{InstallKind::Deb, kDebProgramPath}, [&](const std::vector<std::string>& argv) {
      // Read through the same path that dpkg gets next, so this is what the package tool sees.
      seen = read_file(argv.back()).value_or("");
      return run_command({"/usr/bin/dpkg", "--root=" + root.path().string(), "--force-not-root",
                          "--force-script-chrootless", "-i", argv.back()});
    });
    // Runs after the download has been verified and before the real install, the gap in which the
    // file could change.
    p->before_install = [&](DownloadedPackage& d) { c.tamper(d.path()); };
    restarted_into_.reset();
    update_install_thread(app_, shared_, deps(p));
    if (c.installs) {
      EXPECT_EQ(seen, genuine.bytes);
      EXPECT_EQ(read_file(root / "usr/share/talvex-fixture/version").value_or(""), "0.1.21\n");
      EXPECT_EQ(restarted_into_, fs::path(kDebProgramPath));
    } else {
      // Still empty because the runner was never called: the refusal comes before the package tool
      // starts.
      EXPECT_EQ(seen, "");
      EXPECT_FALSE(fs::exists(root / "usr/share/talvex-fixture"));
      auto progress = shared_->update_progress.get();
      ASSERT_TRUE(progress->error);
      EXPECT_NE(progress->error->find("signature"), std::string::npos) << *progress->error;
    }
    shared_->install_running.store(false);
  }
}

// dpkg -i downgrades with no more than a warning: a copy still running 0.1.20 after the user upgraded
// the package to 0.1.22 (apt while it ran) must not install its offer of 0.1.21 over it. What is
// installed is what the real dpkg's database says, compared in dpkg's order.
TEST_F(UpdateInstall, ADebGoesOnlyOverAnOlderInstalledPackage) {
  const auto offered = rig_->deb("0.1.21");
  TestHttpServer server(rig_->ca);
  server.server().Get("/p.deb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(offered.bytes, "application/octet-stream");
  });
  server.start();
  // Start of the refusal text; each row adds the version that dpkg reports as installed.
  const std::string not_newer = "the package's version 0.1.21 is not newer than the installed version ";
  struct Case {
    const char* name;
    // Steps run through the real dpkg, so {"0.1.20", "0.1.22"} is a true upgrade and the database
    // ends up with 0.1.22.
    std::vector<std::string> before;  // dpkg runs first: versions installed in order, "remove" removes
    std::string status;               // else a database written by hand, when not empty
    std::string error;                // empty: installed
    bool error_is_prefix = false;
  } cases[] = {
      {"nothing installed", {}, "", ""},
      {"an older package installed", {"0.1.20"}, "", ""},
      {"upgraded to 0.1.22 while 0.1.20 ran", {"0.1.20", "0.1.22"}, "", not_newer + "0.1.22"},
      {"the offered version installed already", {"0.1.21"}, "", not_newer + "0.1.21"},
      // A revision sorts above its bare version for dpkg, below it as a release version.
      {"a revision of the offered version installed", {"0.1.21-1"}, "", not_newer + "0.1.21-1"},
      {"a newer package installed and removed again", {"0.1.22", "remove"}, "", ""},
      {"only a newer package's configuration left",
       {},
       "Package: talvex-app\nStatus: deinstall ok config-files\nVersion: 0.1.22\nArchitecture: all\n"
       "Maintainer: Test <test@example.invalid>\nDescription: update fixture\n\n",
       ""},
      {"a database dpkg cannot read", {}, "not a field\n",
       "cannot read the installed package's version: dpkg-query failed: exit status 2: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share root_, so each has to begin with no package and no leftover file.
    empty_dpkg_root();
    for (const auto& step : c.before) {
      if (step == "remove") {
        ASSERT_TRUE(dpkg_in_root({"--remove", kDebPackageName}));
        continue;
      }
      const auto file = dir_ / ("installed-" + step + ".deb");
      ASSERT_TRUE(atomic_replace(file, rig_->deb(step).bytes));
      auto installed = dpkg_in_root({"--install", file.string()});
      ASSERT_TRUE(installed) << installed.error().full();
    }
    if (!c.status.empty()) {
      ASSERT_TRUE(atomic_replace(root_ / "var/lib/dpkg/status", c.status));
    }
    // What the earlier steps left on disk, or empty text if nothing is installed. After a refusal
    // the same must be there.
    const std::string on_disk = read_file(root_ / "usr/share/talvex-fixture/version").value_or("");

    offer(server.base() + "/p.deb", offered.signature);
    // Separates a refusal before the package tool starts from a failure of the tool itself.
    bool ran = false;
    auto p = plugin(InstallTarget{InstallKind::Deb, kDebProgramPath}, [&](const std::vector<std::string>& argv) {
      ran = true;
      return dpkg_in_root({"--install", argv.back()});
    });
    restarted_into_.reset();
    update_install_thread(app_, shared_, deps(p));
    auto progress = shared_->update_progress.get();
    if (c.error.empty()) {
      // The streamed message is evaluated only if the check fails, which is when there is an error
      // to dereference.
      EXPECT_FALSE(progress->error) << *progress->error;
      EXPECT_EQ(read_file(root_ / "usr/share/talvex-fixture/version").value_or(""), "0.1.21\n");
      EXPECT_EQ(restarted_into_, fs::path(kDebProgramPath));
    } else {
      ASSERT_TRUE(progress->error);
      // The text after the exit status is dpkg-query's own, so that row compares just the
      // beginning.
      if (c.error_is_prefix) {
        EXPECT_TRUE(progress->error->starts_with(c.error)) << *progress->error;
      } else {
        EXPECT_EQ(*progress->error, c.error);
      }
      EXPECT_EQ(log_count("talvex: update failed: " + *progress->error), 1u);
      EXPECT_FALSE(ran);
      EXPECT_EQ(read_file(root_ / "usr/share/talvex-fixture/version").value_or(""), on_disk);
      EXPECT_FALSE(restarted_into_);
      EXPECT_EQ(p->steps(), std::vector<std::string>{"install"});  // no hand-off either
      EXPECT_FALSE(shared_->install_running.load());
    }
    EXPECT_EQ(downloads_left(), 0u);
    shared_->install_running.store(false);
  }
}

TEST(AppImageReplace, NewFileBesideTheOldVerifiedThenRenamed) {
  TempDir dir;
  const auto target = dir / "Lumen Quokkas.AppImage";
  const auto package = dir / "package";
  // Puts back the old program with mode 0755 and the package with 0600. The differing modes show
  // that the new file does not take over the package's mode.
  auto reset = [&] {
    (void)atomic_replace(target, "old", 0755);
    (void)atomic_replace(package, std::string(200'000, 'n'), 0600);
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> just_the_two{"Lumen Quokkas.AppImage", "package"};

  reset();
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  std::string verified;
  mode_t mode_at_verify = 0;
  // The callback gets a descriptor of the new file before it is renamed over the target. A failure
  // returned from here must stop the replacement.
  auto r = replace_appimage(target, fd, [&](int new_fd) -> Result<void> {
    struct stat st{};
    ::fstat(new_fd, &st);
    mode_at_verify = st.st_mode & 0777;
    verified.resize(static_cast<std::size_t>(st.st_size));
    // Reads from offset 0 without moving the descriptor's file position.
    EXPECT_EQ(::pread(new_fd, verified.data(), verified.size(), 0), static_cast<ssize_t>(verified.size()));
    EXPECT_EQ(read_file(target).value_or(""), "old");  // not yet in place while it is checked
    return {};
  });
  ::close(fd);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(verified, std::string(200'000, 'n'));  // the very bytes that were renamed into place
  // The mode is already right before the rename, so the target is never in place without being
  // executable.
  EXPECT_EQ(mode_at_verify, 0755u);
  EXPECT_EQ(read_file(target).value_or(""), std::string(200'000, 'n'));
  // The temporary file took the target's name, so nothing is left beside the two.
  EXPECT_EQ(entries(), just_the_two);

  // A step that fails leaves the old file and no temporary one.
  struct Case {
    const char* name;
    bool bad_fd;
    bool verify_ok;
  } cases[] = {{"verification fails", false, false}, {"package unreadable", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Opening a folder works but reading from it fails, which breaks the copy itself. The callback
    // in that row would accept, so the failure cannot come from it.
    fd = c.bad_fd ? ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    auto failed = replace_appimage(target, fd, [&](int) -> Result<void> {
      if (c.verify_ok) return {};
      return fail("signature verification failed: the package does not match its signature");
    });
    ::close(fd);
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(target).value_or(""), "old");
    EXPECT_EQ(entries(), just_the_two);
  }
  // A folder that does not exist cannot take the new file.
  EXPECT_FALSE(replace_appimage(dir / "gone" / "x.AppImage", -1, [](int) -> Result<void> { return {}; }));
}

TEST(InstallTarget, HowThisCopyWasInstalled) {
  TempDir dir;
  (void)atomic_replace(dir / "App.AppImage", "x", 0755);
  (void)create_dirs(dir / "dpkg" / "info");
  (void)atomic_replace(dir / "dpkg" / "info" / "talvex-app.list", "/usr/bin/talvex\n", 0644);
  (void)create_dirs(dir / "empty-dpkg" / "info");
  (void)create_dirs(dir / ".mount_x" / "usr" / "bin");
  const std::string image = (dir / "App.AppImage").string(), mount = (dir / ".mount_x").string();
  // The program file itself is not created; the AppImage rows succeed on the path alone.
  const fs::path inside = dir / ".mount_x" / "usr" / "bin" / "talvex";
  struct Case {
    // Each row gives the APPIMAGE and APPDIR values, the path of the running program, the dpkg
    // folder to look in and rpm's answer. An empty kind means that detection must fail. The folder
    // "dpkg" lists the package and "empty-dpkg" does not.
    const char* name;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    fs::path running;
    fs::path admin;
    std::optional<InstallKind> kind;
    fs::path program;
    bool rpm_knows = false;
  } cases[] = {
      {"AppImage", image, mount, inside, dir / "empty-dpkg", InstallKind::AppImage, dir / "App.AppImage"},
      {"AppImage, mount named with a trailing slash", image, mount + "/", inside, dir / "empty-dpkg",
       InstallKind::AppImage, dir / "App.AppImage"},
      // An AppImage's variables pass on to what it starts (a launcher, a terminal): a deb copy
      // started from there stays a deb.
      {"deb started from an AppImage", image, mount, kDebProgramPath, dir / "dpkg", InstallKind::Deb,
       kDebProgramPath},
      {"APPIMAGE without APPDIR", image, std::nullopt, kDebProgramPath, dir / "dpkg", InstallKind::Deb,
       kDebProgramPath},
      {"APPIMAGE without APPDIR, no package", image, std::nullopt, "/opt/x/talvex", dir / "empty-dpkg", std::nullopt,
       ""},
      {"a folder beside the mount that shares its name's start", image, mount, (dir / ".mount_xy" / "talvex"),
       dir / "empty-dpkg", std::nullopt, ""},
      {"a path that only passes through the mount", image, mount, (dir / ".mount_x" / ".." / "talvex"),
       dir / "empty-dpkg", std::nullopt, ""},
      {"APPDIR the root folder", image, "/", "/opt/x/talvex", dir / "empty-dpkg", std::nullopt, ""},
      {"relative APPDIR", image, ".mount_x", inside, dir / "empty-dpkg", std::nullopt, ""},
      {"deb", std::nullopt, std::nullopt, kDebProgramPath, dir / "dpkg", InstallKind::Deb, kDebProgramPath},
      {"APPIMAGE names no file", (dir / "missing").string(), mount, inside, dir / "dpkg", std::nullopt, ""},
      {"build tree", std::nullopt, std::nullopt, "/work/build/app/talvex", dir / "dpkg", std::nullopt, ""},
      {"program in place, package unknown to dpkg", std::nullopt, std::nullopt, kDebProgramPath, dir / "empty-dpkg",
       std::nullopt, ""},
      {"relative APPIMAGE", "App.AppImage", mount, inside, dir / "dpkg", std::nullopt, ""},
      {"rpm", std::nullopt, std::nullopt, kDebProgramPath, dir / "empty-dpkg", InstallKind::Rpm, kDebProgramPath,
       true},
      {"known to both: dpkg first", std::nullopt, std::nullopt, kDebProgramPath, dir / "dpkg", InstallKind::Deb,
       kDebProgramPath, true},
      {"rpm knows it, but a build tree runs", std::nullopt, std::nullopt, "/work/build/app/talvex", dir / "empty-dpkg",
       std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // The rpm question is passed in as a callback, so the result does not depend on an rpm
    // database on the machine.
    auto t = detect_install_target(c.appimage, c.appdir, c.running, c.admin, [&] { return c.rpm_knows; });
    ASSERT_EQ(t.has_value(), c.kind.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->kind, *c.kind) << c.name;
      EXPECT_EQ(t->program, c.program) << c.name;
    } else {
      // All refusals end in the same message, whichever condition was not met.
      EXPECT_NE(t.error().full().find("neither an installed deb or rpm package nor an AppImage"), std::string::npos);
    }
  }
}

// Each package tool gets the package as one argument, behind pkexec unless the program runs as root.
TEST(InstallTarget, PackageToolArguments) {
  // The space in the name must survive: the path is one element of the argument vector and needs
  // no quoting.
  const fs::path pkg = "/tmp/talvex-update-x/p kg";
  EXPECT_EQ(dpkg_install_argv(pkg, false), (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", pkg}));
  EXPECT_EQ(rpm_install_argv(pkg, false), (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/rpm", "-U", pkg}));
  EXPECT_EQ(rpm_install_argv(pkg, true), (std::vector<std::string>{"/usr/bin/rpm", "-U", pkg}));
  std::vector<std::string> ran;
  auto r = install_package(InstallKind::Rpm, pkg, true, [&](const std::vector<std::string>& argv) -> Result<void> {
    ran = argv;
    return fail("rpm failed: exit status 1");
  });
  // The runner gets the same vector that rpm_install_argv builds for root, without pkexec.
  EXPECT_EQ(ran, rpm_install_argv(pkg, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the package could not be installed: rpm failed: exit status 1");
}

TEST(RunCommand, ArgumentsReachTheProgramUnchangedAndFailuresSayWhy) {
  TempDir dir;
  // Shell syntax in an argument is only text: nothing interprets it.
  const std::string odd = (dir / "a b; touch pwned $(id)").string();
  EXPECT_TRUE(run_command({"/usr/bin/touch", odd}));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  auto r = run_command({"/usr/bin/dpkg-deb", "--info", (dir / "missing.deb").string()});
  ASSERT_FALSE(r);
  // The error is made up of the program's name without its folder, the exit status and then what
  // the program wrote to standard error.
  EXPECT_NE(r.error().full().find("dpkg-deb failed: exit status 2: "), std::string::npos) << r.error().full();
  EXPECT_NE(r.error().full().find("missing.deb"), std::string::npos) << r.error().full();
  // A program that cannot be started is reported as a failed result as well.
  EXPECT_FALSE(run_command({"/nonexistent/program"}));

  // Standard output comes back apart from standard error, even when the error side fills its pipe
  // many times over before the output is written.
  auto out = run_command_output({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo 0.1.21"});
  // 300,000 bytes are more than the 64 KiB a Linux pipe holds by default. If standard output were
  // read to its end first, the command would block on its error side and neither would finish.
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(*out, "0.1.21\n");
  auto failed = run_command_output({"/bin/sh", "-c", "echo partial; echo the reason >&2; exit 3"});
  ASSERT_FALSE(failed);
  // The output written before the failure is dropped, and the line break after the reason is
  // trimmed.
  EXPECT_EQ(failed.error().full(), "sh failed: exit status 3: the reason");
}

// The download refreshes the page only when strictly more than 250 ms passed since the last refresh.
TEST_F(UpdateInstall, ProgressRefreshesAtMostEveryQuarterSecond) {
  // Moves the manual clock itself before each chunk, so the test needs no real waiting, and ends
  // in a failure so that nothing is installed.
  class Ticking final : public UpdatePlugin {
   public:
    explicit Ticking(ManualClock& clock) : clock_(clock) {}
    Result<std::optional<PendingUpdate>> check() override { return std::optional<PendingUpdate>(); }
    Result<DownloadedPackage> download(const PendingUpdate&, const Updater::ChunkFn& on_chunk) override {
      // The chunks arrive at 100, 200, 250, 251, 351, 501, 502 and 802 ms.
      for (int ms : {100, 100, 50, 1, 100, 150, 1, 300}) {
        clock_.advance(std::chrono::milliseconds(ms));
        on_chunk(10, 80);
      }
      return fail("stop here");
    }
    Result<void> install(const PendingUpdate&, DownloadedPackage&) override { return {}; }
    void restart(AppHandle&) override {}
    fs::path restart_program() const override { return {}; }

   private:
    ManualClock& clock_;
  };
  ManualClock clock;
  offer("https://cdn.example.invalid/p", "sig");
  UpdateInstallDeps d;
  // No host_swap is set, so the failed download is not repeated; a second pass would add its own
  // refreshes.
  d.plugin = std::make_shared<Ticking>(clock);
  d.clock = &clock;
  update_install_thread(app_, shared_, d);
  // At the start; at 251, 502 and 802 ms (gaps of exactly 250 ms at 250 and 501 ms do not count);
  // at the failure.
  EXPECT_EQ(app_.events_named("status").size(), 5u);
  // All eight chunks of 10 are counted, including those that arrived without a refresh.
  EXPECT_EQ(shared_->update_progress.get()->done, 80u);
  EXPECT_EQ(shared_->update_progress.get()->total, 80u);
}

// The tray's update item shows the window and starts an installation.
TEST_F(UpdateInstall, TrayItemShowsTheWindowAndStartsAnInstallation) {
  const auto before = log_count(kLogUpdateNoUpdate);
  // No offer is stored, so the installation thread ends with the no-update line. That line is the
  // sign that the item really started it.
  on_tray_menu_event(app_, *shared_, "update");
  EXPECT_EQ(app_.windows_shown(), 1);
  // The line comes from another thread, so it has to be waited for.
  EXPECT_TRUE(test::wait_until([&] { return log_count(kLogUpdateNoUpdate) == before + 1; }));
}

// The page's command answers null at once and leaves the rest to the installation thread.
class UpdateInstallCommand : public test::CommandFixture {
 protected:
  // The production services make the command start the real installation thread.
  CommandServices make_services() override { return production_command_services(); }
};

TEST_F(UpdateInstallCommand, RepliesNullAndStartsAnInstallation) {
  const auto before = log_count(kLogUpdateNoUpdate);
  EXPECT_TRUE(ok("update_install").is_null());
  // The reply does not wait for the thread, so its log line may come later.
  EXPECT_TRUE(test::wait_until([&] { return log_count(kLogUpdateNoUpdate) == before + 1; }));
  EXPECT_FALSE(shared->install_running.load());
}

// The restart's new program starts with the standard descriptors only: an inherited bus connection
// would keep the single-instance name of the old process alive. Both ways count: close_range, and the
// one-by-one marking that kernels without CLOSE_RANGE_CLOEXEC get.
TEST(UpdateRestart, TheNewProgramInheritsNoDescriptors) {
  // Both rounds use a forked child, because a successful exec replaces the process that calls it.
  for (bool one_by_one : {false, true}) {
    SCOPED_TRACE(one_by_one ? "one by one" : "close_range");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // With standard output and the pipe's own end these make several descriptors that an exec
      // would pass on unless they are marked.
      for (int i = 0; i < 3; ++i) (void)::dup(1);  // not close-on-exec
      (void)::dup2(1, 200);                        // far above the others
      // A helper program that prints its open descriptors, one per line.
      const std::string program = (test::binary_dir() / "tests" / "open_fds").string();
      if (one_by_one) {
        // This call does only the marking, so the exec follows here; exec_restart in the other
        // branch does both.
        mark_descriptors_close_on_exec_one_by_one();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
      } else {
        exec_restart(program);
      }
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // read returns 0 once every write end is closed, which is why the parent closed its own copy
    // first. The child is waited for afterwards, so it cannot hang on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // If the exec fails, the child leaves with 127, so 0 proves that the helper ran.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "0\n1\n2\n");
  }
}

TEST(UpdateProgressRecord, ChunksCountWithOrWithoutALength) {
  Guarded<std::optional<UpdateProgress>> progress;
  // Without a record the chunk is ignored; it must not create one.
  update_download_progress(progress, 10, 100);
  EXPECT_FALSE(progress.get());
  progress.set(UpdateProgress{"0.1.21", std::nullopt, 0, 0, false, false});
  update_download_progress(progress, 10, std::nullopt);
  update_download_progress(progress, 15, std::nullopt);
  // 10 and 15 add up to 25, while an unknown length leaves the total at 0.
  EXPECT_EQ(progress.get()->done, 25u);
  EXPECT_EQ(progress.get()->total, 0u);
  // The length may become known later; the total is then taken from the chunk that brings it.
  update_download_progress(progress, 5, 30);
  EXPECT_EQ(progress.get()->total, 30u);
}

// The build's table pairs the hosts of its own update endpoints, in their order, and a download host
// with its mirror.
TEST(UpdateHostSwap, TheBuildsPairsMatchItsEndpoints) {
  const auto swap = update_download_host_swap();
  const auto endpoints = update_endpoints();
  ASSERT_EQ(swap.size(), 2u);
  ASSERT_EQ(endpoints.size(), 2u);
  // The second pair must follow the order of the endpoints: the host of the first maps to the host
  // of the second. A change to one table needs the same change in the other.
  EXPECT_EQ(swap[1].first, parse_release_url(endpoints[0])->host);
  EXPECT_EQ(swap[1].second, parse_release_url(endpoints[1])->host);
  EXPECT_NE(swap[0].first, swap[0].second);
  for (const auto& [host, partner] : swap) {
    // A host must parse as part of an https address, because that is how the swap puts it to use.
    EXPECT_TRUE(parse_release_url("https://" + host + "/p")) << host;
    EXPECT_TRUE(parse_release_url("https://" + partner + "/p")) << partner;
  }
}

TEST(UpdateHostSwap, OnlyHttpsAddressesOnAPairedHost) {
  // The host is compared as a whole and in any letter case, so cdn.example.com does not fall under
  // example.com, and a longer name that begins with a paired host does not match. User name, port,
  // path, query and fragment pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> swap{{"dl.example.com", "ru-dl.example.com"},
                                                              {"example.com", "ru-api.example.com"}};
  struct Case {
    const char* from;
    const char* to;  // null: no retry
  } cases[] = {
      {"https://dl.example.com/r/p.deb?x=1#f", "https://ru-dl.example.com/r/p.deb?x=1#f"},
      {"https://u:p@DL.EXAMPLE.COM:8443/p", "https://u:p@ru-dl.example.com:8443/p"},
      {"https://example.com/updates/p.AppImage", "https://ru-api.example.com/updates/p.AppImage"},
      {"http://dl.example.com/p", nullptr},
      {"https://cdn.example.com/p", nullptr},
      {"https://dl.example.com.evil.test/p", nullptr},
  };
  for (const auto& c : cases) {
    auto got = swapped_release_url(*parse_release_url(c.from), swap);
    // Fatal on a mismatch, so the text is compared only for rows that expect a partner address.
    ASSERT_EQ(got.has_value(), c.to != nullptr) << c.from;
    if (got) {
      EXPECT_EQ(got->text(), c.to);
    }
  }
}

}  // namespace
}  // namespace talvex
