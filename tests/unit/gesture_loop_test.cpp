/*
 * Drives the gesture loop pass by pass and checks which dictation actions come out, in what order
 * and when. Gestures come from a timed script, a plain queue or a real channel. The scripted
 * source moves the manual clock forward instead of sleeping, so expected times such as 210 ms are
 * exact. The harness supplies the loop's hooks and records actions and checks against that same
 * clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/hotkey/gesture_loop.h"
#include "core/log/applog.h"
#include "tests/unit/hotkey_log_probe.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

using enum DictationAction;
using enum HotkeyEvent;

// Gestures that arrive at given times on a manual clock; a wait advances the clock as if it slept.
class ScriptedSource final : public GestureSource {
 public:
  // Script times count from the clock's reading at construction, so build the source before
  // advancing the clock. Entries must be in ascending order, because next() looks only at the
  // front.
  ScriptedSource(ManualClock& clock, std::vector<std::pair<int, HotkeyEvent>> script)
      : clock_(clock), t0_(clock.now()) {
    for (auto& [ms, e] : script) script_.push_back({t0_ + std::chrono::milliseconds(ms), e});
  }
  // A gesture due within max_wait moves the clock just to its own time, and one already overdue
  // does not move it at all. From 0 with a 100 ms wait, a Press at 10 returns with the clock at
  // 10; with nothing due, the clock goes to 100 and the result is Timeout. A gesture due exactly
  // at the end of the wait wins over the timeout.
  std::expected<HotkeyEvent, RecvError> next(std::chrono::nanoseconds max_wait) override {
    waits.push_back(max_wait);
    Instant now = clock_.now();
    if (!script_.empty() && script_.front().first <= now + max_wait) {
      if (script_.front().first > now) clock_.advance(script_.front().first - now);
      auto e = script_.front().second;
      script_.pop_front();
      return e;
    }
    if (script_.empty() && closes_at && *closes_at <= now + max_wait) return std::unexpected(RecvError::Closed);
    clock_.advance(max_wait);
    return std::unexpected(RecvError::Timeout);
  }
  std::vector<std::chrono::nanoseconds> waits;
  std::optional<Instant> closes_at;

 private:
  ManualClock& clock_;
  Instant t0_;
  std::deque<std::pair<Instant, HotkeyEvent>> script_;
};

struct Record {
  std::vector<std::pair<int, DictationAction>> actions;  // ms after start
  std::vector<int> checks;                              // ms after start
};

struct Harness {
  ManualClock clock;
  Instant t0 = clock.now();
  Record rec;
  // With false a Press starts recording at once; with true the start waits 200 ms for the hold, as
  // a Press at 10 and a start at 210 show.
  bool lone = false;
  std::function<std::optional<DictationAction>(GestureMachine&)> check_result;
  // Copied when hooks() is called, so it must be set before that; lone and check_result are read
  // through this on each call and can change later.
  std::function<void(const std::function<void()>&)> in_turn;

  int ms() const { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count()); }

  // The lambdas keep a pointer to this harness, so it must outlive the loop and stay where it is.
  // The fourth hook is left empty, which keeps the loop on its 100 ms checks even while idle.
  DictationHooks hooks() {
    return DictationHooks{
        [this] { return lone; },
        [this](GestureMachine& m) -> std::optional<DictationAction> {
          rec.checks.push_back(ms());
          return check_result ? check_result(m) : std::nullopt;
        },
        [this](DictationAction a, GestureMachine&) { rec.actions.push_back({ms(), a}); },
        {},
        in_turn,
    };
  }
};

}  // namespace

TEST(GestureLoop, LoneModifierHeldStartsAtTheDeadlineWithoutAnotherGesture) {
  Harness h;
  h.lone = true;
  ScriptedSource src(h.clock, {{10, Press}});
  GestureLoop loop(src, h.hooks(), h.clock);
  while (h.rec.actions.empty() && h.ms() < 1000) loop.pass();
  ASSERT_EQ(h.rec.actions.size(), 1u);
  // The hold is counted from the Press, 10 + 200 = 210, which is off the 100 ms rhythm of the
  // checks.
  EXPECT_EQ(h.rec.actions[0], std::make_pair(210, StartRecording)) << "the wait is cut short to the deadline";
}

TEST(GestureLoop, ReleaseSeenAfterTheDeadlineIsHeldBackOnePass) {
  Harness h;
  h.lone = true;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  ChannelGestureSource chan(std::move(rx));
  GestureLoop loop(chan, h.hooks(), h.clock);
  // The channel waits in real time while deadlines follow the manual clock, so each gesture is
  // sent before the pass that reads it.
  tx.send(Press);
  loop.pass();
  ASSERT_EQ(loop.machine().state(), GestureState::Pending);
  // The thread was busy: by the time it looks, the release is queued and the deadline is past.
  h.clock.advance(350ms);
  tx.send(Release);
  // Both the start and the release are due, but one pass gives one action: the Release stays
  // inside the loop until the next pass.
  loop.pass();
  ASSERT_EQ(h.rec.actions.size(), 1u);
  EXPECT_EQ(h.rec.actions[0].second, StartRecording) << "the deadline first";
  loop.pass();
  ASSERT_EQ(h.rec.actions.size(), 2u);
  EXPECT_EQ(h.rec.actions[1].second, FinishRecording) << "then the release, 350 ms after the press";
}

TEST(GestureLoop, ReleaseArrivingAtTheDeadlineIsATap) {
  Harness h;
  h.lone = true;
  // A release exactly 200 ms after the press still counts as a tap, so recording goes hands-free;
  // the 350 ms hold in the test above finishes it instead.
  ScriptedSource src(h.clock, {{0, Press}, {200, Release}});
  GestureLoop loop(src, h.hooks(), h.clock);
  while (h.rec.actions.size() < 2 && h.ms() < 1000) loop.pass();
  ASSERT_EQ(h.rec.actions.size(), 2u);
  EXPECT_EQ(h.rec.actions[0], std::make_pair(200, StartRecording));
  EXPECT_EQ(h.rec.actions[1], std::make_pair(200, HandsFree));
}

TEST(GestureLoop, AutoRepeatDoesNotStarveThePeriodicChecks) {
  Harness h;
  std::vector<std::pair<int, HotkeyEvent>> script;
  // Repeats every 30 ms keep arriving before a 100 ms wait can run out, so checks made only on a
  // timeout would not run during the repeats.
  for (int t = 0; t <= 2000; t += 30) script.push_back({t, Press});  // a held key repeating
  ScriptedSource src(h.clock, script);
  GestureLoop loop(src, h.hooks(), h.clock);
  while (h.ms() < 2000) loop.pass();
  ASSERT_FALSE(h.rec.checks.empty());
  // Starting from 0 holds the first check to the 100 ms limit too.
  int prev = 0;
  for (int c : h.rec.checks) {
    EXPECT_LE(c - prev, 100) << "checks ran late at " << c << " ms";
    prev = c;
  }
  // The gap test cannot notice checks that stop early: ten checks up to 1000 ms would pass it, but
  // not this count.
  EXPECT_GE(h.rec.checks.size(), 15u);
  ASSERT_EQ(h.rec.actions.size(), 1u) << "only the first Press starts";
}

TEST(GestureLoop, QuietChannelRunsChecksEvery100Ms) {
  Harness h;
  ScriptedSource src(h.clock, {});
  GestureLoop loop(src, h.hooks(), h.clock);
  for (int i = 0; i < 5; ++i) loop.pass();
  EXPECT_EQ(h.rec.checks, (std::vector<int>{100, 200, 300, 400, 500}));
  for (auto w : src.waits) EXPECT_EQ(w, 100ms);
}

TEST(GestureLoop, CheckActionsAreLoggedAndExecuted) {
  Harness h;
  ScriptedSource src(h.clock, {{0, Press}});
  // Stays quiet until 300 ms, then ends the dictation from the check alone: no Release is
  // scripted, so the Idle state expected below comes from force_idle().
  h.check_result = [&](GestureMachine& m) -> std::optional<DictationAction> {
    if (h.ms() < 300) return std::nullopt;
    m.force_idle();
    return FinishRecording;
  };
  GestureLoop loop(src, h.hooks(), h.clock);
  test::LogProbe log;
  while (h.rec.actions.size() < 2) loop.pass();
  EXPECT_EQ(h.rec.actions[0].second, StartRecording);
  EXPECT_EQ(h.rec.actions[1].second, FinishRecording);
  EXPECT_EQ(loop.machine().state(), GestureState::Idle);
  EXPECT_TRUE(log.has(" talvex: StartRecording"));
  EXPECT_TRUE(log.has(" talvex: FinishRecording"));
}

// An action that its turn refuses (the process is ending) is neither executed nor logged; once
// turns are given again, actions run with their lines.
TEST(GestureLoop, AnActionItsTurnRefusesLeavesNoLine) {
  Harness h;
  ScriptedSource src(h.clock, {{0, Press}, {500, Press}, {900, Release}});
  // The hook needs the loop, yet it must be set before hooks() copies it for the loop's
  // constructor. The pointer breaks that circle and must be filled before the first pass.
  GestureLoop* loop_ptr = nullptr;
  bool open = false;
  h.in_turn = [&](const std::function<void()>& action) {
    if (!open) {
      // The machine has already moved on when the turn is refused. Without this reset it would
      // still count as recording, and the Press at 500 would be taken for a repeat and start
      // nothing.
      loop_ptr->machine().force_idle();
      return;
    }
    action();
  };
  test::LogProbe log;
  GestureLoop loop(src, h.hooks(), h.clock);
  loop_ptr = &loop;
  while (h.ms() < 300) loop.pass();
  EXPECT_TRUE(h.rec.actions.empty());
  EXPECT_FALSE(log.has(" talvex: StartRecording"));

  // Waits are at most 100 ms, so the loop above stops before 400 ms and the Press at 500 is met
  // with turns open.
  open = true;
  while (h.rec.actions.size() < 2) loop.pass();
  EXPECT_EQ(h.rec.actions[0], std::make_pair(500, StartRecording));
  EXPECT_EQ(h.rec.actions[1], std::make_pair(900, FinishRecording));
  EXPECT_TRUE(log.has(" talvex: StartRecording"));
  EXPECT_TRUE(log.has(" talvex: FinishRecording"));
}

TEST(GestureLoop, EndsWhenTheChannelClosesAndDrainDropsQueuedGestures) {
  Harness h;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  ChannelGestureSource chan(std::move(rx));
  GestureLoop loop(chan, h.hooks(), h.clock);
  tx.send(Press);
  tx.send(Release);
  // Had the Press stayed queued, run() would start a recording, since lone is false.
  loop.drain();
  tx.send(Esc);
  // Closing does not discard the queued Esc; it is delivered first. The close must come before
  // run(), which returns only on Closed and would otherwise keep this thread.
  tx.reset();
  loop.run();  // Esc in Idle, then Closed: returns
  EXPECT_TRUE(h.rec.actions.empty());
}

TEST(GestureLoop, RealChannelWaitIsBounded) {
  // With the real clock and nothing arriving, a pass returns after about 100 ms, not never.
  auto [tx, rx] = make_channel<HotkeyEvent>();
  ChannelGestureSource chan(std::move(rx));
  // Atomic because the loop's thread increments it while the closer thread polls it. The third
  // check leads the closer to close the channel, and that lets run() return.
  std::atomic<int> checks = 0;
  GestureLoop loop(chan, DictationHooks{{}, [&](GestureMachine&) { ++checks; return std::optional<DictationAction>(); }, {}, {}, {}});
  std::thread closer([&] {
    while (checks < 3) std::this_thread::sleep_for(5ms);
    tx.reset();
  });
  loop.run();
  closer.join();
  EXPECT_GE(checks, 3);
}

// With nothing for the checks to watch the loop sleeps until the next gesture; once a dictation
// runs it wakes for the checks again.
TEST(GestureLoop, IdleWaitsForTheNextGestureWithoutADeadline) {
  // Reports Closed at once when empty instead of blocking, so a pass that asks for an endless wait
  // still returns and the requested wait can be inspected.
  struct Source final : GestureSource {
    std::deque<HotkeyEvent> queue;
    std::vector<std::chrono::nanoseconds> waits;
    std::expected<HotkeyEvent, RecvError> next(std::chrono::nanoseconds max_wait) override {
      waits.push_back(max_wait);
      if (queue.empty()) return std::unexpected(RecvError::Closed);
      auto e = queue.front();
      queue.pop_front();
      return e;
    }
  } src;
  src.queue = {Press};
  ManualClock clock;
  bool recording = false;
  GestureLoop loop(src,
                   DictationHooks{[] { return false; }, [](GestureMachine&) { return std::optional<DictationAction>(); },
                                  [&](DictationAction a, GestureMachine&) { recording |= a == StartRecording; },
                                  [&] { return !recording; }, {}},
                   clock);
  EXPECT_TRUE(loop.pass());
  ASSERT_TRUE(recording);
  // The queue is empty now, so the source answers Closed and pass() returns false; the wait it
  // asked for was recorded first.
  EXPECT_FALSE(loop.pass());
  ASSERT_EQ(src.waits.size(), 2u);
  EXPECT_EQ(src.waits[0], kWaitForever);
  EXPECT_LE(src.waits[1], std::chrono::nanoseconds(100ms)) << "a running dictation keeps its periodic checks";
}
