/*
 * Checks the path of recorded audio, from raw chunks through the speech detector to the sample
 * buffer, the WAV file and the recogniser's channel. Detector tests feed a VadState directly,
 * while chunk tests build a RecordingState around a shared detector and call process_chunk. The
 * recording owns the file descriptor and the sending end of the channel, so its destruction closes
 * both unless the writer is taken out first. Lengths are counted in samples at 16 kHz.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "core/audio/chunk_processing.h"
#include "core/audio/vad.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// Builds whole detector frames of a constant value: {{4, 0.5f}, {1, 0.0f}} gives 4 × 320 loud
// samples followed by 320 silent ones.
std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> out;
  for (auto [count, value] : runs) out.insert(out.end(), static_cast<std::size_t>(count) * kVadFrame, value);
  return out;
}

// The input rate equals the 16 kHz target. The quiet start is given in samples, and by default
// there is neither a file nor a recogniser.
RecordingState make_recording(std::shared_ptr<SharedVad> vad, std::uint64_t quiet, WavWriter wav = {},
                              std::optional<Sender<SampleChunk>> to = std::nullopt) {
  return RecordingState(16'000, std::move(to), std::move(vad), quiet, wav);
}

}  // namespace

TEST(Vad, PartialFramesWaitForTheirRest) {
  VadState v;
  // One sample short of a frame: it must wait in pending, since consumed counts whole frames only.
  vad_feed(v, std::vector<float>(319, 0.5f));
  EXPECT_EQ(v.consumed, 0u);
  EXPECT_EQ(v.pending.size(), 319u);
  vad_feed(v, std::vector<float>(1, 0.5f));
  EXPECT_EQ(v.consumed, 320u);
  EXPECT_TRUE(v.pending.empty());
  EXPECT_EQ(v.loud_run, 1u);
}

TEST(Vad, SpeechNeedsFiveLoudFramesInARow) {
  struct Case {
    const char* name;
    std::vector<float> input;
    bool speech;
    std::uint64_t last_speech_end;
  };
  // Comparisons with NaN are false, so such a frame is not loud, and the runs of three and four
  // around it stay below five.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"four loud then quiet", frames({{4, 0.5f}, {1, 0.0f}, {4, 0.5f}}), false, 0},
      {"five loud", frames({{5, 0.5f}}), true, 1'600},
      {"quiet start then seven loud", frames({{2, 0.0f}, {7, -0.3f}, {3, 0.0f}}), true, 9 * 320},
      {"0.0161 is loud", frames({{5, 0.0161f}}), true, 1'600},
      {"0.016 is not", frames({{5, 0.016f}}), false, 0},
      {"0.0159 is not", frames({{5, 0.0159f}}), false, 0},
      {"a NaN frame breaks the run", frames({{3, 0.5f}, {1, nan}, {4, 0.5f}}), false, 0},
  };
  for (const auto& c : cases) {
    VadState v;
    vad_feed(v, c.input);
    EXPECT_EQ(v.speech_seen, c.speech) << c.name;
    // This is the sample position where the last loud frame of the speech ended. Two quiet and
    // seven loud frames give 9 × 320 = 2880, and the three quiet frames after them do not move it.
    EXPECT_EQ(v.last_speech_end, c.last_speech_end) << c.name;
    // Holds because the inputs are whole frames, so nothing is left pending.
    EXPECT_EQ(v.consumed, c.input.size()) << c.name;
  }
  VadState v;
  vad_feed(v, frames({{6, 0.5f}}));
  v.reset();
  EXPECT_EQ(v.consumed, 0u);
  EXPECT_FALSE(v.speech_seen);
  EXPECT_EQ(v.last_speech_end, 0u);
}

TEST(ChunkProcessing, QuietStartIsZeroedWhateverTheChunkBoundaries) {
  auto vad = std::make_shared<SharedVad>();
  // 4480 samples cover two chunks of 1600 and the first 1280 samples of the third, so the boundary
  // falls inside a chunk and only 320 samples stay audible.
  auto rec = make_recording(vad, 4'480);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> chunk(1'600, 0.25f);
    chunk[0] = 0.9f;  // louder than the rest, but inside the quiet start
    process_chunk(rec, chunk);
  }
  ASSERT_EQ(rec.samples.size(), 4'800u);
  for (std::size_t i = 0; i < 4'480; ++i) ASSERT_EQ(rec.samples[i], 0.0f) << i;
  for (std::size_t i = 4'480; i < 4'800; ++i) ASSERT_EQ(rec.samples[i], 0.25f) << i;
  EXPECT_EQ(rec.peak, 0.25f) << "the zeroed part does not count for the peak";
  EXPECT_EQ(vad->state.consumed, 4'800u) << "the zeros reach the detector too";
  // The audible rest is a single frame of 320 samples, short of the five that speech needs.
  EXPECT_FALSE(vad->state.speech_seen);

  EXPECT_EQ(quiet_start_samples(0ns), 0u);
  EXPECT_EQ(quiet_start_samples(280ms), 4'480u);
  // 6174 samples at 22050 Hz last 280 ms. With the 120 ms margin that is 400 ms, or 6400 samples
  // at 16 kHz.
  EXPECT_EQ(quiet_start_samples(std::chrono::nanoseconds(6'174'000'000'000LL / 22'050) + 120ms), 6'400u);
}

// A start clip's length and margin in seconds become the nearest nanosecond, never one short.
TEST(ChunkProcessing, QuietStartRoundsToTheNearestNanosecond) {
  const std::pair<double, std::int64_t> cases[] = {
      {662.0 / 22'050 + 0.120, 150'022'676},   // 150,022,675.74 ns
      {2'426.0 / 22'050 + 0.120, 230'022'676},  // 230,022,675.74 ns
      {552.0 / 22'050 + 0.120, 145'034'014},    // 145,034,013.61 ns
      {0.280, 280'000'000},
      {0.0, 0},
      {-1.0, 0},
  };
  // Truncating would give 150,022,675 in the first row. A negative length comes out as zero.
  for (const auto& [seconds, ns] : cases) EXPECT_EQ(quiet_start_duration(seconds).count(), ns) << seconds;
}

TEST(ChunkProcessing, PeakIgnoresNaNAndEmptyChunksChangeNothing) {
  auto vad = std::make_shared<SharedVad>();
  auto rec = make_recording(vad, 0);
  process_chunk(rec, {});
  EXPECT_TRUE(rec.samples.empty());
  EXPECT_EQ(vad->state.pending.size(), 0u);
  // The peak is an absolute value, so -0.7 beats 0.3, and the NaN between them must not disturb
  // the comparison.
  process_chunk(rec, {0.1f, std::numeric_limits<float>::quiet_NaN(), -0.7f, 0.3f});
  EXPECT_EQ(rec.peak, 0.7f);
}

// Every chunk reaches the file (as 16-bit PCM), the recogniser and the result alike.
TEST(ChunkProcessing, AppendsToTheFileAndForwardsToTheRecogniser) {
  test::TempDir dir;
  auto path = dir / "rec.wav";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto [tx, rx] = make_channel<SampleChunk>();
  auto vad = std::make_shared<SharedVad>();
  {
    // From here the recording owns fd and the sender; the block ends its life so that the checks
    // below can see both closed.
    auto rec = make_recording(vad, 0, WavWriter{0, fd}, std::move(tx));
    process_chunk(rec, {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()});
    process_chunk(rec, {0.25f});
    EXPECT_EQ(rec.wav.samples_written, 8u);
    EXPECT_EQ(rec.samples.size(), 8u);
  }  // dropping the recording closes the file and ends the recogniser's channel
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed with the recording";
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 7u);
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<float>{0.25f});
  // Chunks already queued can still be received after the sender is gone; Closed is reported only
  // once they are drained.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);

  std::ifstream f(path, std::ios::binary);
  std::vector<std::int16_t> got(8);
  // Reads from offset 0, as the samples start there with no header before them. Eight samples of
  // two bytes make 16.
  f.read(reinterpret_cast<char*>(got.data()), 16);
  // Values are clamped to -1..1, multiplied by 32767 and rounded: 0.5 gives 16383.5 and so 16384,
  // 0.25 gives 8191.75 and so 8192. NaN becomes 0.
  EXPECT_EQ(got, (std::vector<std::int16_t>{32'767, 32'767, 16'384, -16'384, -32'767, -32'767, 0, 8'192}));
}

// A full disk or a recogniser that went away does not disturb the recording.
TEST(ChunkProcessing, FailedWritesAndAGoneRecogniserAreAbsorbed) {
  // On Linux, every write to this device fails with "no space left", so samples_written has to
  // stay at 0.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto [tx, rx] = make_channel<SampleChunk>();
  rx.close();
  auto rec = make_recording(std::make_shared<SharedVad>(), 0, WavWriter{0, fd}, std::move(tx));
  process_chunk(rec, std::vector<float>(1'600, 0.1f));
  process_chunk(rec, std::vector<float>(1'600, 0.1f));
  EXPECT_EQ(rec.wav.samples_written, 0u);
  EXPECT_EQ(rec.samples.size(), 3'200u);
  // Taking the writer leaves -1 behind, so the recording no longer closes the descriptor and the
  // caller must.
  WavWriter taken = rec.take_wav();
  EXPECT_EQ(taken.fd, fd);
  EXPECT_EQ(rec.wav.fd, -1);
  close_wav_writer(taken);
}

TEST(ChunkProcessing, DeviceSamplesAreResampledTo16k) {
  RecordingState rec(48'000, std::nullopt, std::make_shared<SharedVad>(), 0, WavWriter{});
  // Ten chunks of 4800 samples are one second at 48 kHz, hence 16000 samples after resampling. The
  // exact count is expected only after the flush.
  for (int i = 0; i < 10; ++i) rec.push_device_samples(std::vector<float>(4'800, 0.5f));
  rec.flush();
  EXPECT_EQ(rec.samples.size(), 16'000u);
  EXPECT_NEAR(rec.peak, 0.5f, 1e-6f);
}
