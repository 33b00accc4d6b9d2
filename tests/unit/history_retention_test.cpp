/*
 * Checks how old history entries and soft-deleted files leave the disk, using real files in a
 * temporary folder and clocks under the test's control. For the code that waits on another thread,
 * a recorded sleep is the signal: once the count of sleeps has grown, the work before that sleep
 * is done and the folder can be inspected. The test then changes a setting or undoes a delete,
 * releases the sleep and waits for the next signal or the thread's end. Cleanup has to open the
 * gate, or joining a sleeping thread would hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/history/history_retention.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::TempDir;
using talvex::test::wait_until;

namespace {

// A clock whose sleeps hold the sleeping thread until the test lets it go, so a test sees exactly
// what happens before and after each documented wait without waiting for it.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(WallTime start) : inner_(start) {}
  Instant now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    // Recorded before blocking, so a test that sees the new count knows the thread has reached its
    // wait.
    sleeps_.push_back(d);
    cv_.notify_all();
    // Waiting gives up the mutex, which lets release, open and sleeps run meanwhile. With two
    // sleepers and one release both wake, but only one finds a permit and the other waits on.
    cv_.wait(lock, [&] { return released_ > 0 || open_; });
    // An open gate lets sleeps pass without a permit, so the count must not drop below zero.
    if (released_ > 0) --released_;
    // Time moves only after the release, by the full length asked for, so the caller finds its
    // wait over.
    inner_.advance(d);
  }
  void release() {
    std::lock_guard lock(mu_);
    // Counted rather than flagged: a release given before the sleep begins is not lost, and two
    // releases free two sleepers.
    ++released_;
    cv_.notify_all();
  }
  // Lets every sleep through from now on.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can go through it while another thread adds a
  // sleep.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void advance(std::chrono::nanoseconds d) { inner_.advance(d); }

 private:
  ManualClock inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int released_ = 0;
  bool open_ = false;
};

// Shows what the history lists, whereas names_in shows the files that are really there, recordings
// and set-aside ones included.
std::set<std::string> ids_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : list_history_entries(folder)) out.insert(e.id);
  return out;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Writes a record and a recording of four bytes, enough for tests that look only at file names. A
// failed assertion here leaves this helper, not the calling test.
void add(const fs::path& folder, const std::string& id, std::int64_t started_at,
         EntryStatus st = EntryStatus::Ok) {
  save_history_entry(folder, Entry{id, started_at, 2.0, st, "t", std::nullopt});
  ASSERT_TRUE(atomic_replace(folder / (id + ".wav"), "RIFF").has_value());
}

bool log_has(const std::string& text) {
  // Compares only the end of each line, so whatever precedes the message does not matter.
  for (const auto& line : applog_snapshot())
    if (line.ends_with(text)) return true;
  return false;
}

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86'400;

}  // namespace

TEST(HistoryRetention, DeletesStrictlyOlderThanTheLimitAndNeverARecording) {
  TempDir dir;
  const fs::path f = dir.path();
  // The limit falls at 1,700,000,000 - 30 * 86,400 = 1,697,408,000. An entry started in that very
  // second stays; the next one, a second older, goes.
  add(f, "kept-at-limit", kNow - 30 * kDay);
  add(f, "gone-one-second-past", kNow - 30 * kDay - 1);
  add(f, "gone-failed", kNow - 40 * kDay, EntryStatus::Failed);
  add(f, "recording-ancient", 1, EntryStatus::Recording);
  add(f, "fresh", kNow);
  ManualClock clock{WallTime(std::chrono::seconds(kNow))};

  EXPECT_EQ(prune_history(f, std::nullopt, clock), 0u) << "no limit keeps everything";
  EXPECT_EQ(ids_in(f).size(), 5u);

  EXPECT_EQ(prune_history(f, 30u, clock), 2u);
  EXPECT_EQ(ids_in(f), (std::set<std::string>{"kept-at-limit", "recording-ancient", "fresh"}));
  EXPECT_EQ(names_in(f), (std::set<std::string>{"kept-at-limit.json", "kept-at-limit.wav", "recording-ancient.json",
                                                 "recording-ancient.wav", "fresh.json", "fresh.wav"}))
      << "recordings go with their records";
  EXPECT_TRUE(log_has("talvex: history: pruned 2"));

  // Zero days: everything that started before this second goes, except the recording.
  EXPECT_EQ(prune_history(f, 0u, clock), 1u);
  // With zero days the limit is kNow itself, and "fresh" started exactly then, so it is not
  // strictly older.
  EXPECT_EQ(ids_in(f), (std::set<std::string>{"recording-ancient", "fresh"}));
  // A limit reaching back before the epoch deletes nothing.
  EXPECT_EQ(prune_history(f, 4'294'967'295u, clock), 0u);
}

TEST(HistoryRetention, ThreadSweepsAtOnceThenHourlyWithTheCurrentSetting) {
  TempDir dir;
  GatedClock clock{WallTime(std::chrono::seconds(kNow))};
  // Atomic because the test changes it while the sweeping thread may be reading it.
  std::atomic<int> days{-1};  // -1: no limit
  const fs::path f = dir.path();
  add(f, "old", kNow - 10 * kDay);
  add(f, "older", kNow - 20 * kDay);

  // Declared after the clock and the setting it refers to, so the thread is joined before they are
  // destroyed.
  std::jthread sweeper([f, &clock, &days](std::stop_token stop) {
    history_retention_thread(
        f,
        [&days]() -> std::optional<std::uint32_t> {
          int d = days.load();
          if (d < 0) return std::nullopt;
          return static_cast<std::uint32_t>(d);
        },
        clock, stop);
  });
  // A failed assertion below still lets the thread end.
  struct Unblock {
    std::jthread& thread;
    GatedClock& clock;
    // Runs before the jthread's own destructor, which would otherwise join a thread still held at
    // the gate. The stop is requested first, so that the thread finds it when the open gate lets
    // it go.
    ~Unblock() {
      thread.request_stop();
      clock.open();
    }
  } unblock{sweeper, clock};

  ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() == 1; }));
  EXPECT_EQ(clock.sleeps()[0], std::chrono::nanoseconds(3600s));
  EXPECT_EQ(ids_in(f).size(), 2u) << "no limit at the first sweep";

  // Stored before the release, so the next sweep must read it: the 20-day-old entry goes and the
  // 10-day-old one stays.
  days.store(15);
  clock.release();
  ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() == 2; }));
  EXPECT_EQ(ids_in(f), (std::set<std::string>{"old"}));

  days.store(5);
  clock.release();
  ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() == 3; }));
  EXPECT_TRUE(ids_in(f).empty());

  // Asked to stop, the thread ends after its sleep, without another sweep.
  sweeper.request_stop();
  clock.release();
  sweeper.join();
  // Another round would have recorded a fourth sleep.
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(HistoryRetention, DeletedEntryCanBeUndoneUntilThePurge) {
  TempDir dir;
  const fs::path f = dir.path();
  add(f, "100", kNow);
  add(f, "200", kNow);
  add(f, "300", kNow);
  // The delete command renames the files aside; undo renames them back.
  auto soft_delete = [&](const std::string& id) {
    fs::rename(f / (id + ".json"), f / (id + ".json.del"));
    fs::rename(f / (id + ".wav"), f / (id + ".wav.del"));
  };
  auto undo = [&](const std::string& id) {
    fs::rename(f / (id + ".json.del"), f / (id + ".json"));
    fs::rename(f / (id + ".wav.del"), f / (id + ".wav"));
  };

  // The two purge threads both call clear_pending, so the slot needs a lock.
  std::mutex mu;
  std::optional<std::string> pending_delete;
  auto clear_pending = [&](std::string_view id) {
    std::lock_guard lock(mu);
    // Empties the slot only if it still names this id; the purge of "100" must not clear the
    // pending "200".
    if (pending_delete && *pending_delete == id) pending_delete.reset();
  };
  talvex::test::RecordingAppHandle app;
  GatedClock clock{WallTime(std::chrono::seconds(kNow))};

  soft_delete("100");
  soft_delete("200");
  pending_delete = "200";
  std::thread first([&] { purge_later(app, "100", f, clear_pending, clock); });
  std::thread second([&] { purge_later(app, "200", f, clear_pending, clock); });
  // Both purges are now held in their wait, with no file removed yet.
  ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() == 2; }));
  for (auto d : clock.sleeps()) EXPECT_EQ(d, std::chrono::nanoseconds(6s));
  EXPECT_EQ(ids_in(f), (std::set<std::string>{"300"}));

  undo("200");  // within the window
  // One release for each sleeper; which thread takes which does not matter.
  clock.release();
  clock.release();
  first.join();
  second.join();

  // The purge of "200" still runs after the undo, but finds no set-aside files and must leave the
  // live ones alone.
  EXPECT_EQ(names_in(f), (std::set<std::string>{"200.json", "200.wav", "300.json", "300.wav"}))
      << "the purge took 100's files and left the undone 200";
  EXPECT_FALSE(pending_delete.has_value());
  // Both purges report a change, even the one that had nothing left to delete.
  EXPECT_EQ(app.events_named("history").size(), 2u);
  for (const auto& e : app.events()) EXPECT_EQ(e.payload, "null");
}

TEST(HistoryRetention, PurgeLeavesAnotherPendingDeleteInTheSlot) {
  TempDir dir;
  const fs::path f = dir.path();
  add(f, "1", kNow);
  // Only the record is set aside. The recording keeps its live name, so the purge has to leave it.
  fs::rename(f / "1.json", f / "1.json.del");
  std::optional<std::string> pending_delete = "2";  // a later delete took the slot
  talvex::test::RecordingAppHandle app;
  ManualClock clock;
  // Runs to its end on the test's own thread, so this slot needs neither lock nor gate.
  purge_later(app, "1", f, [&](std::string_view id) {
    if (pending_delete == id) pending_delete.reset();
  }, clock);
  EXPECT_EQ(pending_delete, "2");
  EXPECT_EQ(names_in(f), (std::set<std::string>{"1.wav"}));
}
