/*
 * Follows a sound from the cue to its playback. play_cue puts a clip and its rate on a channel,
 * and the sound thread takes such requests in order and passes them to a playback function, here a
 * fake that records its calls. The fakes run on other threads, so they share atomics or a locked
 * list with the test, which waits for them. Failures show only in the log, so its lines are
 * counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/audio/sound.h"
#include "core/audio/sample_format.h"
#include "core/log/applog.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::wait_until;

namespace {

int count_logged(const std::string& needle) {
  int n = 0;
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// Every sample has the marker's value, so a fake can tell requests apart by the first one.
SoundRequest request(std::size_t n, float marker, std::uint32_t rate = 22'050) {
  return SoundRequest{std::make_shared<const std::vector<float>>(n, marker), rate};
}

}  // namespace

TEST(Sound, CueCarriesItsClipAndOffSendsNothing) {
  auto [tx, rx] = make_channel<SoundRequest>();
  play_cue(tx, SoundSet::Off, Cue::Start);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  // With sounds off the cue returns before logging, too.
  EXPECT_EQ(count_logged("talvex: sound"), 0);

  play_cue(tx, SoundSet::SoftClick, Cue::Start);
  auto req = rx.try_recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->rate, 22'050u);
  EXPECT_EQ(*req->samples, pcm16_to_f32(cue_clip(SoundSet::SoftClick, Cue::Start)));
  EXPECT_EQ(req->samples->size(), 662u);
  EXPECT_EQ(count_logged("talvex: sound Start (SoftClick)"), 1);
}

// One playback at a time, in the order sent; empty requests are skipped.
TEST(Sound, PlaysOneAtATimeInOrder) {
  std::mutex mu;
  std::vector<float> order;
  std::atomic<int> playing{0}, overlap{0};
  auto sound = spawn_sound_thread([&](const std::vector<float>& s, std::uint32_t) -> Result<void> {
    // The counter includes this call, so more than 1 means another is still playing. The sleep
    // gives an overlap time to show.
    if (++playing > 1) ++overlap;
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard lock(mu);
      // front() needs at least one sample, so the empty and null requests below must never get
      // here.
      order.push_back(s.front());
    }
    --playing;
    return {};
  });
  sound.send(request(100, 1.0f));
  sound.send(SoundRequest{std::make_shared<const std::vector<float>>(), 22'050});
  sound.send(SoundRequest{nullptr, 22'050});
  sound.send(request(100, 2.0f));
  sound.send(request(100, 3.0f, 16'000));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(overlap.load(), 0);
}

TEST(Sound, OnlyTheFirstFailureIsLogged) {
  std::atomic<int> calls{0};
  auto sound = spawn_sound_thread([&](const std::vector<float>&, std::uint32_t) -> Result<void> {
    ++calls;
    return std::unexpected(Error("output format U8", {"device default"}));
  });
  for (int i = 0; i < 3; ++i) sound.send(request(10, 0.1f));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 3; }));
  // calls rises before the error is returned, so the log line may come later and needs its own
  // wait.
  ASSERT_TRUE(wait_until([&] { return count_logged("talvex: sound unavailable: output format U8: device default") == 1; }));
  EXPECT_EQ(count_logged("talvex: sound unavailable"), 1);
}

// A playback that hangs is given up after its length plus 2 s; the next one plays on a new thread.
TEST(Sound, AHungPlaybackIsAbandoned) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> second_played{false};
  auto sound = spawn_sound_thread([&, released](const std::vector<float>& s, std::uint32_t) -> Result<void> {
    ++calls;
    // Only the request marked 1.0 blocks. With 0.1 s of sound it is given up after about 2.1 s,
    // well within the 20 s wait.
    if (s.front() == 1.0f) released.wait();
    else second_played = true;
    return {};
  });
  sound.send(request(2'205, 1.0f));  // 0.1 s
  sound.send(request(10, 2.0f));
  ASSERT_TRUE(wait_until([&] { return second_played.load(); }, 20s));
  EXPECT_EQ(count_logged("talvex: sound unavailable: sound output hung"), 1);
  // Lets the abandoned playback finish; after its wait it only returns and uses none of the test's
  // locals.
  release.set_value();
}
