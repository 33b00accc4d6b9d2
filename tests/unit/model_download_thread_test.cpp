/*
 * Runs model downloads against a local file server and checks what the download thread leaves
 * behind: shared status and phase, status events, counted errors, log lines and the requests the
 * server saw. The fixture holds the shared state, a generated two-file model and a job whose load
 * callback just raises a counter. A test starts a download, polls with a timeout because the work
 * goes on in another thread, and reads the final state once the wait succeeds.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

#include "app/recognition/model_download_thread.h"
#include "core/model/model_files.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_file_server.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ModelDownloadThread : ::testing::Test {
  test::TempDir dir;
  test::RecordingAppHandle app;
  // Members are built in declaration order, so dir must stay above this one: the lambda reads it.
  std::shared_ptr<Shared> shared = [this] {
    SharedInit init;
    init.reports_dir = dir / "reports";
    init.recordings_dir = dir / "history";
    return std::make_shared<Shared>(std::move(init));
  }();
  test::GeneratedModel model = test::generate_model({{"tokens.txt", 2'000}, {"encoder.int8.onnx", 600'000}});
  // Atomic because the job's callback raises it while the test thread polls it.
  std::atomic<int> loads{0};

  // The wait sits in the destructor body because members are destroyed after it. The job's
  // callback captures this, so a thread outliving the fixture would touch freed memory.
  ~ModelDownloadThread() override {
    // The thread holds the handle until its last step.
    EXPECT_TRUE(test::wait_until([] { return model_downloads_running() == 0; }, 60s));
  }

  // An empty folder selects dir / "model". The same base fills all three address slots, so
  // whichever is used leads to the one test server.
  ModelDownloadJob job(const std::string& base, fs::path folder = {}) {
    DownloadTuning t;
    t.allow_loopback_http = true;
    t.read_timeout = t.last_read_timeout = 20s;
    return {model.spec, folder.empty() ? dir / "model" : folder, {base, base, base}, t, [this] { ++loads; }};
  }
  // Asks for both signs of the end: no thread running and the shared downloading flag cleared. It
  // says nothing about success, so the failure tests also wait for Phase::NoModel.
  bool finished() {
    return model_downloads_running() == 0 && !shared->model.get().downloading;
  }
  // The counter keeps kinds; its log line names the tag itself.
  std::size_t counted(const std::string& tag) { return test::log_count("talvex: error counted " + tag); }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      if (e.name == "status") out.push_back(e.payload);
    }
    return out;
  }
};

}  // namespace

TEST_F(ModelDownloadThread, ACompleteDownloadReportsTheTotalAndStartsTheLoad) {
  // The pauses stretch the download: 602'000 bytes in steps of 4'000 make about 150 pauses of 2
  // ms, some 300 ms, enough to cross a 200 ms event window.
  test::RawFileServer server(model.content, {.step = 4'000, .pause = 2ms});
  const auto started = std::chrono::steady_clock::now();
  start_model_download(app, shared, job(server.base()));
  EXPECT_EQ(shared->phase.get(), Phase::Downloading);
  ASSERT_TRUE(test::wait_until([&] { return loads.load() == 1; }, 60s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(test::wait_until([&] { return finished(); }));

  const ModelStatus m = shared->model.get();
  EXPECT_FALSE(m.downloading);
  EXPECT_EQ(m.done, model.spec.total_size());
  EXPECT_EQ(m.total, model.spec.total_size());
  EXPECT_FALSE(m.error.has_value());
  // At most one event per 200 ms, plus the one when done reaches the total.
  const auto events = statuses();
  ASSERT_FALSE(events.empty());
  const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 200;
  // The division rounds down, so one event is allowed for the partial window and one for the final
  // total. An elapsed time of 450 ms gives 2 windows and a limit of 4 events.
  EXPECT_LE(static_cast<long>(events.size()), windows + 2);
  EXPECT_NE(events.back().find("\"done\":" + std::to_string(model.spec.total_size())), std::string::npos);

  // With every file in place a new download asks nothing and goes straight to the load.
  start_model_download(app, shared, job(server.base()));
  ASSERT_TRUE(test::wait_until([&] { return loads.load() == 2; }, 60s));
  // Still the two requests of the first run, one per file.
  EXPECT_EQ(server.log.size(), 2u);
}

TEST_F(ModelDownloadThread, ASecondStartWhileOneRunsDoesNothingAndACancelIsNotCounted) {
  // At 1'000 bytes per 20 ms the encoder alone takes about 12 s, which leaves time for the second
  // start and the cancel.
  test::RawFileServer server(model.content, {.step = 1'000, .pause = 20ms});
  start_model_download(app, shared, job(server.base()));
  ASSERT_TRUE(test::wait_until([&] { return server.log.size() >= 2; }));  // on the second file
  start_model_download(app, shared, job(server.base()));
  EXPECT_TRUE(shared->model.get().downloading);

  shared->download_cancel = true;
  ASSERT_TRUE(test::wait_until([&] { return finished() && shared->phase.get() == Phase::NoModel; }));
  // A second worker would have sent requests of its own.
  EXPECT_EQ(server.log.size(), 2u);
  EXPECT_EQ(shared->model.get().error, ui_text(UiLang::En, "model_err_cancelled"));
  EXPECT_TRUE(shared->error_counts.snapshot().empty());
  EXPECT_TRUE(test::log_has("talvex: model download failed: cancelled"));
  EXPECT_EQ(loads.load(), 0);
}

TEST_F(ModelDownloadThread, FailuresSetTheMessageAndCountTheirTag) {
  struct Case {
    const char* name;
    test::RawBehaviour behaviour;
    std::string message;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"404", {.status = 404}, "The download server answered with error 404. Try again later.", "model:download"},
      {"checksum", {.corrupt = std::string(2'000, 'c')}, ui_text(UiLang::En, "model_err_corrupt"), "model:download"},
      {"short", {.declared_length = 100}, ui_text(UiLang::En, "model_err_offline"), "model:download:offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case could otherwise be reused and hide this case's failure.
    fs::remove_all(dir / "model");
    test::RawFileServer server(model.content, c.behaviour);
    // The log accumulates over the cases, and two of them share a tag, so the difference is
    // compared.
    const auto before = counted(c.tag);
    start_model_download(app, shared, job(server.base()));
    ASSERT_TRUE(test::wait_until([&] { return finished() && shared->phase.get() == Phase::NoModel; }));
    EXPECT_EQ(shared->model.get().error, c.message);
    EXPECT_EQ(counted(c.tag), before + 1);
  }
}

TEST_F(ModelDownloadThread, NoSpaceShowsWholeMebibytesRoundedUpAndLogsThemRoundedDown) {
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Mounting needs privileges that a test run may lack. The 602'000 model bytes would fit in 8
  // MiB; it is the added kDownloadSpaceMargin that makes the need too large.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after the successful mount, so a failed assertion also unmounts before the fixture
  // removes its folder. MNT_DETACH works even while the mount is busy.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  test::RawFileServer server(model.content, {});
  const auto before = counted("model:download:space");
  start_model_download(app, shared, job(server.base(), small / "model"));
  ASSERT_TRUE(test::wait_until([&] { return finished() && shared->phase.get() == Phase::NoModel; }));
  const std::uint64_t need = model.spec.total_size() + kDownloadSpaceMargin;
  const std::uint64_t free = free_space(small).value();
  // Adding one less than a mebibyte before dividing rounds up: 1'048'577 bytes become 2 and
  // exactly 1'048'576 stay 1. The plain division used for the log gives 1 for both.
  const std::string up_need = std::to_string((need + 1'048'575) / 1'048'576);
  const std::string up_free = std::to_string((free + 1'048'575) / 1'048'576);
  EXPECT_EQ(shared->model.get().error, "Not enough disk space: the model needs " + up_need + " MB, only " + up_free +
                                           " MB are free.");
  EXPECT_TRUE(test::log_has("talvex: model download failed: not enough disk space: " +
                            std::to_string(need / 1'048'576) + " MB needed, " + std::to_string(free / 1'048'576) +
                            " MB free"));
  EXPECT_EQ(counted("model:download:space"), before + 1);
  // The space check comes before any request.
  EXPECT_EQ(server.log.size(), 0u);
}
