#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>

#include "app/audio/recorder.h"
#include "core/audio/wav_file.h"
#include "core/audio/wav_reader.h"
#include "core/log/applog.h"
#include "tests/audio/private_pulse.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::run_process;
using talvex::test::TempDir;
using talvex::test::wait_until;

namespace {

// Two seconds of speech at 48 kHz stereo, as a desktop microphone path would carry it.
std::filesystem::path make_speech_fixture(const TempDir& dir) {
  auto raw = dir / "speech.wav";
  auto fixture = dir / "fixture.wav";
  auto spoken = run_process({"espeak-ng", "-w", raw.string(), "testing the microphone one two three four five"});
  EXPECT_EQ(spoken.exit_code, 0) << spoken.err;
  auto made = run_process({"sox", raw.string(), "-r", "48000", "-c", "2", fixture.string(), "pad", "0", "2", "trim",
                           "0", "2"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return fixture;
}

// First and last index whose magnitude passes the threshold.
std::pair<std::size_t, std::size_t> loud_span(const std::vector<float>& s, float threshold) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last};
}

bool logged(const std::string& needle) {
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

// Speech played into the sink comes back from the default microphone as 16 kHz mono: the same
// samples in the result, in the recogniser's chunks and in the recording file, with speech detected.
TEST(Recorder, SpeechPlayedIntoTheSinkIsRecordedAt16k) {
  TempDir dir;
  const auto fixture = make_speech_fixture(dir);
  auto expected = read_wav_16k(fixture);
  ASSERT_TRUE(expected) << expected.error().full();

  auto rec = spawn_recorder();
  const auto path = dir / "rec.wav";
  auto fd = create_wav_file(path);
  ASSERT_TRUE(fd) << fd.error().full();
  auto [tx, rx] = make_channel<SampleChunk>();
  auto started = recorder_start(rec, std::move(tx), 0ns, WavWriter{0, *fd});
  ASSERT_TRUE(started) << started.error().full();

  std::vector<float> chunks;
  std::size_t chunk_count = 0;
  auto collect = [&] {
    while (auto c = rx.try_recv()) {
      chunks.insert(chunks.end(), c->begin(), c->end());
      ++chunk_count;
    }
  };
  auto played = run_process({"paplay", fixture.string()});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  // The capture path lags behind the sink: record on until another 0.8 s has come through.
  collect();
  const std::size_t at_end = chunks.size();
  ASSERT_TRUE(wait_until([&] {
    collect();
    return chunks.size() >= at_end + 12'800;
  }));

  auto result = recorder_stop(rec);
  while (auto c = rx.recv()) chunks.insert(chunks.end(), c->begin(), c->end());  // ends: the recorder let go

  EXPECT_FALSE(result.fault.has_value());
  EXPECT_EQ(chunks, result.samples) << "the recogniser gets every sample of the result";
  // Streamed while the recording runs, not handed over at the stop: the wait above saw the chunks
  // grow. How many chunks carry the samples depends on how busy the machine is (a late drain takes
  // what has piled up at once), so only the split itself is checked.
  EXPECT_GT(chunk_count, 1u);
  EXPECT_TRUE(recorder_snapshot(rec).speech_seen);

  // The speech comes back with its length and level.
  const auto [e_first, e_last] = loud_span(*expected, 0.01f);
  const auto [g_first, g_last] = loud_span(result.samples, 0.01f);
  ASSERT_LT(g_first, g_last);
  EXPECT_NEAR(double(g_last - g_first), double(e_last - e_first), 1'600.0);
  float expected_peak = 0;
  for (float v : *expected) expected_peak = std::max(expected_peak, std::fabs(v));
  EXPECT_NEAR(result.peak, expected_peak, 0.05);
  EXPECT_GE(result.samples.size(), 32'000u);

  WavWriter wav = result.wav.take();
  EXPECT_EQ(wav.samples_written, result.samples.size());
  close_wav_writer(wav);
  auto finalized = finalize_wav(path);
  ASSERT_TRUE(finalized);
  auto file = read_wav_16k(path);
  ASSERT_TRUE(file) << file.error().full();
  ASSERT_EQ(file->size(), result.samples.size());
  for (std::size_t i = 0; i < file->size(); ++i)
    ASSERT_EQ(std::lround((*file)[i] * 32'768.0f), wav_sample_from_float(result.samples[i])) << i;
}

// A sound server that dies mid-recording never hangs the recorder; the watchdog reports it.
TEST(Recorder, SoundServerStoppedMidRecordingIsReported) {
  test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  auto rec = spawn_recorder();
  auto started = recorder_start(rec, std::nullopt, 0ns, WavWriter{});
  ASSERT_TRUE(started) << started.error().full();
  ASSERT_TRUE(wait_until([&] { return rec.monitor->audio_seen.load(); }));
  EXPECT_EQ(mic_watchdog(*rec.monitor), std::nullopt);

  pulse.stop();
  std::optional<StreamFault> fault;
  ASSERT_TRUE(wait_until([&] { return (fault = mic_watchdog(*rec.monitor)).has_value(); }, 10s));
  auto result = recorder_stop(rec);
  EXPECT_TRUE(result.fault.has_value());
  EXPECT_FALSE(logged("recorder did not answer the stop")) << "the recorder answered in time";
  EXPECT_TRUE(logged("microphone error: ")) << "the stream's error was logged";

  // The next start, with the server gone, fails cleanly and says so: the device is still configured,
  // its server does not answer.
  auto again = recorder_start(rec, std::nullopt, 0ns, WavWriter{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the sound server is not available") << again.error().full();
}

TEST(Recorder, NoSoundServerFailsToStartWithinTheWait) {
  TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
  test::ScopedEnv runtime("PULSE_RUNTIME_PATH", (dir / "none").c_str());
  auto rec = spawn_recorder();
  auto fd = create_wav_file(dir / "rec.wav");
  ASSERT_TRUE(fd);
  auto [tx, rx] = make_channel<SampleChunk>();
  auto started = recorder_start(rec, std::move(tx), 0ns, WavWriter{0, *fd});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no microphone found");
  EXPECT_FALSE(is_mic_denied(started.error()));
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::Closed) << "the recogniser's channel ends";
  EXPECT_TRUE(wait_until([&] { return ::fcntl(*fd, F_GETFD) == -1; })) << "the recording file is closed";
  EXPECT_FALSE(rec.monitor->active.load());
}

// A long-running program short of descriptors: whatever alsa-lib answers then ("no such file or
// directory" among others), the start says that descriptors ran out, never "no microphone found".
// With descriptors to spare the same start opens the microphone.
TEST(Recorder, StartShortOfDescriptorsSaysSo) {
  const auto child = (test::binary_dir() / "tests" / "mic_open_child").string();
  for (const int spare : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
    auto run = run_process({child, std::to_string(spare)});
    ASSERT_EQ(run.exit_code, 0) << spare << ": " << run.err;
    EXPECT_EQ(run.out.find("no microphone found"), std::string::npos) << spare << ": " << run.out;
    // The few descriptors left may or may not be enough for the sound server's plugin.
    EXPECT_TRUE(run.out == "ok\n" || run.out.find(": Too many open files\n") != std::string::npos)
        << spare << ": " << run.out;
    if (spare == 2) {  // the recorder's own stop pipe takes both: none left for the device
      EXPECT_EQ(run.out, "audio device error: Too many open files\n");
    }
  }
  auto ample = run_process({child, "64"});
  EXPECT_EQ(ample.out, "ok\n") << ample.err;
}
