#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/support/test_util.h"

using namespace std::chrono_literals;

// The private sound server's sink is what ALSA's "default" capture device hears, in real time.
TEST(TestMicrophone, DefaultCaptureIsPacedAndHearsTheSink) {
  talvex::test::TempDir dir;
  auto tone = (dir / "tone.wav").string();
  auto made = talvex::test::run_process({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "2", "sine", "440", "vol", "0.5"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0), 0);
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1, 200000), 0);

  std::thread player([&] { talvex::test::run_process({"paplay", tone}); });
  const long want = 16000;  // one second
  std::vector<int16_t> buf(1600);
  long got = 0;
  int peak = 0;
  auto start = std::chrono::steady_clock::now();
  while (got < want) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), buf.size());
    if (n < 0) n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
    ASSERT_GE(n, 0) << snd_strerror(static_cast<int>(n));
    for (long i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(buf[static_cast<size_t>(i)])));
    got += n;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  snd_pcm_close(pcm);
  player.join();
  // Paced: a second of samples takes close to a second (an unpaced device delivers it at once).
  EXPECT_GE(elapsed, 700ms);
  EXPECT_GT(peak, 1000) << "the tone played into the sink was not heard";
}
