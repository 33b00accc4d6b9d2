#include <condition_variable>

#include <gtest/gtest.h>

#include "app/update/update_check.h"
#include "core/runtime/thread.h"
#include "tests/support/log_lines.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/update_rig.h"

namespace talvex {
namespace {

using test::log_count;
using test::RecordingAppHandle;
using test::TestHttpsServer;
using test::UpdateRig;

constexpr const char* kPath = "/updates/desktop/{{target}}-{{arch}}.json";
std::string manifest_path() { return "/updates/desktop/linux-" + build_arch() + ".json"; }

std::shared_ptr<Shared> fresh_shared() {
  SharedInit init;
  init.reports_dir = "/tmp/r";
  init.recordings_dir = "/tmp/h";
  return std::make_shared<Shared>(std::move(init));
}

// A sleeper that holds every sleep until the test lets it go; time itself is the real clock's.
class GatedClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> sleeps_;
  int permits_ = 0;
};

// Two endpoints on the loopback whose answers the test sets; the first may fail on purpose.
class CheckRig {
 public:
  explicit CheckRig(UpdateRig& rig) : rig_(rig), first_(rig.ca), second_(rig.ca) {
    for (auto* s : {&first_, &second_}) {
      const bool is_first = s == &first_;
      s->server().Get(manifest_path(), [this, is_first](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu_);
        ++(is_first ? first_hits_ : second_hits_);
        const auto& [status, body] = is_first ? first_answer_ : second_answer_;
        res.status = status;
        res.set_content(body, "application/json");
      });
    }
    UpdatePluginSetup setup;
    setup.config = rig.config({first_.url(kPath), second_.url(kPath)});
    setup.transport = rig.transport();
    plugin = make_update_plugin(std::move(setup));
  }
  void answer(int first_status, std::string first_body, int second_status, std::string second_body) {
    std::lock_guard lock(mu_);
    first_answer_ = {first_status, std::move(first_body)};
    second_answer_ = {second_status, std::move(second_body)};
  }
  std::string offer(const std::string& version, const std::string& file = "/p") {
    return rig_.manifest(version, second_.url(file), "sig");
  }
  int hits() const {
    std::lock_guard lock(mu_);
    return first_hits_ + second_hits_;
  }
  std::shared_ptr<UpdatePlugin> plugin;

 private:
  UpdateRig& rig_;
  TestHttpsServer first_, second_;
  mutable std::mutex mu_;
  std::pair<int, std::string> first_answer_{500, ""}, second_answer_{500, ""};
  int first_hits_ = 0, second_hits_ = 0;
};

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new UpdateRig(); }
  static void TearDownTestSuite() { delete rig_; }
  static UpdateRig* rig_;
};
UpdateRig* UpdateCheck::rig_ = nullptr;

TEST_F(UpdateCheck, FirstRequestOnlyAfterSixtySecondsThenEverySixHours) {
  CheckRig endpoints(*rig_);
  endpoints.answer(500, "", 200, endpoints.offer("0.1.21"));
  // The thread outlives the test, parked in its next sleep: it owns what it uses.
  auto clock = std::make_shared<GatedClock>();
  auto app = std::make_shared<RecordingAppHandle>();
  auto shared = fresh_shared();
  const auto before = log_count("talvex: update 0.1.21 available");
  spawn_thread("talvex-update", [clock, app, shared, plugin = endpoints.plugin] {
    update_check_thread(*app, shared, false, UpdateCheckDeps{plugin, clock.get()});
  }).detach();

  ASSERT_TRUE(test::wait_until([&] { return clock->sleeps().size() == 1; }));
  EXPECT_EQ(clock->sleeps()[0], std::chrono::seconds(60));
  EXPECT_EQ(endpoints.hits(), 0);
  EXPECT_FALSE(shared->update_progress.get());

  clock->release();
  ASSERT_TRUE(test::wait_until([&] { return clock->sleeps().size() == 2; }));
  EXPECT_EQ(clock->sleeps()[1], std::chrono::seconds(21'600));
  EXPECT_EQ(endpoints.hits(), 2);  // the first endpoint failed, the second answered
  ASSERT_TRUE(shared->update_progress.get());
  EXPECT_EQ(shared->update_progress.get()->version, "0.1.21");
  EXPECT_EQ(log_count("talvex: update 0.1.21 available"), before + 1);
  EXPECT_EQ(app->events_named("status").size(), 1u);
}

// One check after another against the same endpoints, as the thread would run them.
TEST_F(UpdateCheck, CyclesKeepTheRecordsAsTheServersAnswer) {
  CheckRig endpoints(*rig_);
  RecordingAppHandle app;
  auto shared = fresh_shared();
  auto statuses = [&] { return app.events_named("status").size(); };
  auto cycle = [&] { update_check_cycle(app, *shared, *endpoints.plugin); };

  // A newer release: a fresh record and the offer, announced.
  endpoints.answer(503, "", 200, endpoints.offer("0.1.21", "/a"));
  cycle();
  auto progress = shared->update_progress.get();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->version, "0.1.21");
  EXPECT_EQ(shared->pending_update.get()->download_url.rest, "/a");
  EXPECT_EQ(statuses(), 1u);

  // The same version again: the record (a failed installation's error included) stays, the offer is
  // replaced.
  shared->update_progress.set(UpdateProgress{"0.1.21", "dpkg failed", 5, 9, false, false});
  endpoints.answer(200, endpoints.offer("0.1.21", "/b"), 200, "");
  cycle();
  EXPECT_EQ(shared->update_progress.get()->error, "dpkg failed");
  EXPECT_EQ(shared->update_progress.get()->done, 5u);
  EXPECT_EQ(shared->pending_update.get()->download_url.rest, "/b");
  EXPECT_EQ(statuses(), 2u);

  // Malformed manifests everywhere: logged, nothing stored, nothing announced.
  auto failures = [] {
    std::size_t n = 0;
    for (const auto& line : applog_snapshot())
      n += line.find("talvex: update check failed: no endpoint gave a valid release manifest") != std::string::npos;
    return n;
  };
  const auto failed_before = failures();
  endpoints.answer(200, "{\"version\": \"0.1.22\"", 200, "[1, 2]");
  cycle();
  EXPECT_EQ(failures(), failed_before + 1);
  EXPECT_EQ(shared->update_progress.get()->error, "dpkg failed");
  EXPECT_EQ(shared->pending_update.get()->download_url.rest, "/b");
  EXPECT_EQ(statuses(), 2u);

  // Another newer version: a fresh record.
  endpoints.answer(200, endpoints.offer("0.1.22", "/c"), 200, "");
  cycle();
  EXPECT_EQ(shared->update_progress.get()->version, "0.1.22");
  EXPECT_FALSE(shared->update_progress.get()->error);
  EXPECT_EQ(statuses(), 3u);

  // While an installation runs no request goes out; the stored offer is announced again.
  shared->install_running.store(true);
  const int hits = endpoints.hits();
  const auto announced = log_count("talvex: update 0.1.22 available");
  cycle();
  EXPECT_EQ(endpoints.hits(), hits);
  EXPECT_EQ(log_count("talvex: update 0.1.22 available"), announced + 1);
  EXPECT_EQ(statuses(), 4u);
  shared->update_progress.set(std::nullopt);
  const auto up_to_date = log_count(kLogUpdateUpToDate);
  cycle();
  EXPECT_EQ(endpoints.hits(), hits);
  EXPECT_EQ(log_count(kLogUpdateUpToDate), up_to_date + 1);
  EXPECT_EQ(statuses(), 4u);
  shared->install_running.store(false);

  // The running version offered: both records emptied, the up-to-date line names the running
  // version whatever the server says, and no refresh follows.
  endpoints.answer(200, endpoints.offer("0.1.22", "/c"), 200, "");
  cycle();
  endpoints.answer(200, endpoints.offer("0.1.20"), 200, "");
  cycle();
  EXPECT_FALSE(shared->update_progress.get());
  EXPECT_FALSE(shared->pending_update.get());
  EXPECT_EQ(log_count(kLogUpdateUpToDate), up_to_date + 2);
  EXPECT_EQ(statuses(), 5u);
}

}  // namespace
}  // namespace talvex
