#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <atomic>
#include <dlfcn.h>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/audio/alsa_stream.h"
#include "app/audio/sound.h"
#include "core/log/applog.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::wait_until;

namespace {

// Records the sink's monitor (the default capture device) at 48 kHz mono on a thread of its own.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    thread_ = std::thread([this] {
      auto pcm = alsa::PcmStream::open_default(alsa::Direction::Capture);
      if (!pcm || !pcm->configure({1, 48'000, SampleFormat::F32}) || !pcm->start_capture()) {
        failed_ = true;
        return;
      }
      pcm->run_capture(
          stop_read_,
          [&](std::span<const std::byte> block) {
            std::lock_guard lock(mu_);
            append_mono_frames(block, SampleFormat::F32, 1, samples_);
          },
          [](const alsa::AudioError&) {});
    });
  }
  ~MonitorRecorder() {
    ::close(stop_write_);
    thread_.join();
    ::close(stop_read_);
  }
  std::vector<float> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  bool failed() const { return failed_; }

 private:
  int stop_read_ = -1, stop_write_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<float> samples_;
  std::atomic<bool> failed_{false};
};

struct Burst {
  std::size_t begin, end;  // samples at 48 kHz
};

// Stretches of sound, joined across gaps shorter than 10 ms.
std::vector<Burst> bursts(const std::vector<float>& s, float threshold) {
  std::vector<Burst> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) <= threshold) continue;
    if (!out.empty() && i - out.back().end < 480) {
      out.back().end = i + 1;
    } else {
      out.push_back({i, i + 1});
    }
  }
  return out;
}

// alsa-lib's write, with one fault armed by a test: the first write that finds a playback running
// returns only once the device has run dry and then stayed dry for g_kept_dry, as on a machine too
// loaded to write the next block in time. The underrun the device then reports is its own.
std::atomic<bool> g_starve_next_write{false};
std::atomic<bool> g_starved{false};
std::atomic<std::chrono::milliseconds> g_kept_dry{};

int count_logged(const std::string& needle) {
  int n = 0;
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  if (g_starve_next_write && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && g_starve_next_write.exchange(false)) {
    g_starved = wait_until(
        [&] { return snd_pcm_avail(pcm) == -EPIPE || snd_pcm_state(pcm) == SND_PCM_STATE_XRUN; }, 20s, 1ms);
    std::this_thread::sleep_for(g_kept_dry.load());  // the length of the fault, not a wait for anything
  }
  return real(pcm, buffer, size);
}

// Start and Stop sent back to back come out of the default output one after the other, each with
// its clip's length.
TEST(CuePlayback, StartThenStopPlayAsTwoBurstsOfTheirLengths) {
  MonitorRecorder monitor;
  ASSERT_TRUE(wait_until([&] { return monitor.samples().size() >= 4'800 || monitor.failed(); }));
  ASSERT_FALSE(monitor.failed());
  auto sound = spawn_sound_thread();
  play_cue(sound, SoundSet::Pup, Cue::Start);
  play_cue(sound, SoundSet::Pup, Cue::Stop);
  EXPECT_EQ(count_logged("talvex: sound Start (Pup)"), 1);
  EXPECT_EQ(count_logged("talvex: sound Stop (Pup)"), 1);

  std::vector<Burst> found;
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = monitor.samples();
        found = bursts(s, 0.002f);
        return found.size() >= 2 && s.size() - found.back().end > 9'600;
      },
      30s))
      << "found " << found.size() << " bursts";
  ASSERT_EQ(found.size(), 2u);
  const double clip_ms = 2'426 * 1000.0 / 22'050;
  // The sink's monitor misses the first few milliseconds of a stream that joins it (the sink rewinds
  // to mix it in at once, after the monitor has already passed that point), so a burst may come out
  // up to about 25 ms short; never longer.
  for (const auto& b : found) {
    EXPECT_LE((b.end - b.begin) / 48.0, clip_ms + 3.0);
    EXPECT_GE((b.end - b.begin) / 48.0, clip_ms - 30.0);
  }
  EXPECT_GE((found[1].end - found[0].end) / 48.0, clip_ms + 120.0 - 3.0) << "Stop plays after Start's clip and tail";
  EXPECT_GE((found[1].begin - found[0].end) / 48.0, 100.0) << "Stop waits until Start has finished";
  EXPECT_EQ(count_logged("sound unavailable"), 0);
}

TEST(CuePlayback, NoSoundServerIsLoggedOnce) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
  test::ScopedEnv runtime("PULSE_RUNTIME_PATH", (dir / "none").c_str());
  std::atomic<int> attempts{0};
  auto sound = spawn_sound_thread([&](const std::vector<float>& s, std::uint32_t rate) {
    auto r = play_samples(s, rate);
    ++attempts;
    return r;
  });
  play_cue(sound, SoundSet::Bell, Cue::Start);
  play_cue(sound, SoundSet::Bell, Cue::Stop);
  play_cue(sound, SoundSet::Bell, Cue::Error);
  ASSERT_TRUE(wait_until([&] { return attempts.load() == 3; }));
  ASSERT_TRUE(wait_until([&] { return count_logged("talvex: sound unavailable: no output device") == 1; }));
  EXPECT_EQ(count_logged("talvex: sound unavailable"), 1);
}

// Every output format the player writes reaches the sink at the level it was given.
TEST(CuePlayback, EachOutputFormatPlaysAtItsLevel) {
  MonitorRecorder monitor;
  ASSERT_TRUE(wait_until([&] { return monitor.samples().size() >= 4'800 || monitor.failed(); }));
  ASSERT_FALSE(monitor.failed());
  std::vector<float> tone(9'600);  // 200 ms of 1 kHz at 0.5
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1'000.0 * i / 48'000));
  for (SampleFormat format : {SampleFormat::I16, SampleFormat::I32, SampleFormat::F32}) {
    const std::size_t before = monitor.samples().size();
    auto pcm = alsa::PcmStream::open_default(alsa::Direction::Playback);
    ASSERT_TRUE(pcm) << pcm.error().text();
    ASSERT_TRUE(pcm->configure({2, 48'000, format})) << sample_format_name(format);
    std::size_t pos = 0;
    auto played = pcm->run_playback(
        std::chrono::steady_clock::now() + 320ms,
        [&](std::span<std::byte> block, std::size_t frames) { fill_output_frames(tone, pos, block, frames, 2, format); },
        [](const alsa::AudioError& e) {
          // A busy machine can be late with a block; the stream recovers and plays on.
          if (e.kind != alsa::AudioErrorKind::Xrun) ADD_FAILURE() << e.text();
        });
    ASSERT_TRUE(played) << played.error().text();
    float peak = 0;
    ASSERT_TRUE(wait_until([&] {
      auto s = monitor.samples();
      auto found = bursts(std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(before), s.end()), 0.01f);
      if (found.empty() || s.size() - before - found.back().end < 4'800) return false;
      peak = 0;
      for (std::size_t i = before + found[0].begin; i < before + found[0].end; ++i) peak = std::max(peak, std::fabs(s[i]));
      return true;
    })) << sample_format_name(format);
    EXPECT_NEAR(peak, 0.5f, 0.01f) << sample_format_name(format);
  }
}

// 300 ms of 1 kHz at 48 kHz: 0.5 for 250 ms, then 0.25 for the last 50 ms, so its end is recognisable.
std::vector<float> tone_with_quiet_end() {
  std::vector<float> tone(14'400);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = (i < 12'000 ? 0.5f : 0.25f) * static_cast<float>(std::sin(2 * M_PI * 1'000.0 * i / 48'000));
  return tone;
}

// The device runs dry between the player's first writes (a loaded machine keeps the player from
// writing the next block in time), and stays dry a while longer or not: the underrun is recovered
// where it is met and every frame of the clip is heard, its end included.
TEST(CuePlayback, UnderrunAtTheFirstWritesIsRecoveredAndEveryFramePlays) {
  MonitorRecorder monitor;
  ASSERT_TRUE(wait_until([&] { return monitor.samples().size() >= 4'800 || monitor.failed(); }));
  ASSERT_FALSE(monitor.failed());
  const auto tone = tone_with_quiet_end();

  for (auto dry : {0ms, 300ms}) {
    SCOPED_TRACE("kept dry " + std::to_string(dry.count()) + " ms");
    const std::size_t before = monitor.samples().size();
    auto pcm = alsa::PcmStream::open_default(alsa::Direction::Playback);
    ASSERT_TRUE(pcm) << pcm.error().text();
    ASSERT_TRUE(pcm->configure({2, 48'000, SampleFormat::F32}));
    std::size_t pos = 0;
    std::vector<alsa::AudioError> errors;
    g_starved = false;
    g_kept_dry = dry;
    g_starve_next_write = true;
    // Time enough for the clip however late a loaded machine brings the device back: this is about
    // the frames, not the cue's timing.
    auto played = pcm->run_playback(
        std::chrono::steady_clock::now() + 300ms + 3s,
        [&](std::span<std::byte> block, std::size_t frames) {
          fill_output_frames(tone, pos, block, frames, 2, SampleFormat::F32);
        },
        [&](const alsa::AudioError& e) { errors.push_back(e); });
    ASSERT_TRUE(g_starved) << "the device never ran dry";
    ASSERT_TRUE(played) << played.error().text();
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors) EXPECT_EQ(e.kind, alsa::AudioErrorKind::Xrun) << e.text();

    std::vector<Burst> found;
    std::vector<float> s;
    ASSERT_TRUE(wait_until([&] {
      auto all = monitor.samples();
      s.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      found = bursts(s, 0.01f);
      return !found.empty() && s.size() - found.back().end >= 4'800;
    }));
    // The clip's length comes out, less what the monitor misses each time the stream joins the sink
    // (up to about 25 ms: at its start and after each underrun, the one made here and any a loaded
    // machine adds), and never more.
    std::size_t loud = 0;
    for (const auto& b : found) loud += b.end - b.begin;
    EXPECT_GE(loud / 48.0, 300.0 - 25.0 * static_cast<double>(1 + errors.size()));
    EXPECT_LE(loud / 48.0, 300.0 + 3.0);
    // ...and its quieter last 50 ms close the last burst: the end was not cut.
    float tail_peak = 0;
    for (std::size_t i = found.back().end - 1'920; i < found.back().end; ++i)
      tail_peak = std::max(tail_peak, std::fabs(s[i]));
    EXPECT_NEAR(tail_peak, 0.25f, 0.02f);
  }
}

// Through the sound thread, a cue whose device ran dry at the first writes is played, and the
// underrun is logged as a recovered stream error, never as the sound being unavailable.
TEST(CuePlayback, RecoveredUnderrunIsNotASoundFailure) {
  MonitorRecorder monitor;
  ASSERT_TRUE(wait_until([&] { return monitor.samples().size() >= 4'800 || monitor.failed(); }));
  ASSERT_FALSE(monitor.failed());
  std::atomic<bool> done{false}, ok{false};
  auto sound = spawn_sound_thread([&](const std::vector<float>& s, std::uint32_t rate) {
    auto r = play_samples(s, rate);
    ok = r.has_value();
    done = true;
    return r;
  });
  g_starved = false;
  g_kept_dry = 0ms;
  g_starve_next_write = true;
  sound.send(SoundRequest{std::make_shared<std::vector<float>>(tone_with_quiet_end()), 48'000});
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 30s));
  ASSERT_TRUE(g_starved) << "the device never ran dry";
  EXPECT_TRUE(ok);
  EXPECT_GE(count_logged("talvex: sound stream error: audio buffer overrun or underrun, recovered: underrun"), 1);
  // A second request after the first has been answered: had the first failed, its line would be
  // logged by now.
  done = false;
  sound.send(SoundRequest{std::make_shared<std::vector<float>>(480, 0.0f), 48'000});
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 30s));
  EXPECT_EQ(count_logged("sound unavailable"), 0);
}
