#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/recognition/segmenter.h"

using namespace talvex;

namespace {

constexpr float kLoud = 0.3f;  // about -10 dB

// Frames of constant amplitude: frame i has the amplitude amps[i].
std::vector<float> frames(const std::vector<float>& amps) {
  std::vector<float> out;
  out.reserve(amps.size() * kFrameSamples);
  for (float a : amps) out.insert(out.end(), kFrameSamples, a);
  return out;
}

std::vector<float> run(std::size_t loud, std::size_t quiet) {
  std::vector<float> amps(loud, kLoud);
  amps.insert(amps.end(), quiet, 0.0f);
  return amps;
}

// Pushes frame by frame and notes after which frame (1-based count) each cut arrived.
std::vector<std::pair<std::size_t, SegmentCut>> push_frames(SegmentDetector& d, const std::vector<float>& amps) {
  std::vector<std::pair<std::size_t, SegmentCut>> out;
  auto samples = frames(amps);
  for (std::size_t i = 0; i < amps.size(); ++i)
    for (const auto& c : segment_detector_push(d, std::span(samples).subspan(i * kFrameSamples, kFrameSamples)))
      out.emplace_back(i + 1, c);
  return out;
}

constexpr std::uint64_t at(std::size_t frame) { return frame * kFrameSamples; }

}  // namespace

TEST(Segmenter, CutsOfTheDocumentedCases) {
  struct Case {
    const char* name;
    std::vector<float> amps;
    std::size_t arrives_after;  // frames pushed when the cut came
    SegmentCut cut;
    std::size_t left_frames;    // frames of the next segment
    std::size_t left_pause;
  };
  std::vector<float> speech(833, kLoud);
  speech[800] = 0.2f;  // the quietest frame of the last 2 s, still loud
  speech[820] = 0.2f;  // as quiet: the earlier one wins
  const std::vector<Case> cases = {
      // Silence: -80 dB everywhere, threshold -60, nothing loud; forced at the earliest equal frame.
      {"silence", std::vector<float>(833, 0.0f), 833, {0, at(766), false, true}, 67, 67},
      // 7 s of speech then a pause: cut in the middle of the first 17 quiet frames.
      {"pause after 7 s", run(233, 20), 250, {0, at(241), true, false}, 9, 9},
      // 5 s of speech: the pause must grow until its middle reaches 6 s.
      {"pause after 5 s", run(167, 100), 233, {0, at(200), true, false}, 33, 33},
      {"continuous speech", speech, 833, {0, at(800), true, true}, 33, 0},
  };
  for (const auto& c : cases) {
    SegmentDetector d;
    auto cuts = push_frames(d, c.amps);
    ASSERT_EQ(cuts.size(), 1u) << c.name;
    EXPECT_EQ(cuts[0].first, c.arrives_after) << c.name;
    EXPECT_EQ(cuts[0].second, c.cut) << c.name;
    EXPECT_EQ(d.energies.size(), c.amps.size() - c.cut.end / kFrameSamples) << c.name;
    // The next segment as it stood right after the cut.
    SegmentDetector again;
    std::vector<float> upto(c.amps.begin(), c.amps.begin() + static_cast<std::ptrdiff_t>(c.arrives_after));
    push_frames(again, upto);
    EXPECT_EQ(again.energies.size(), c.left_frames) << c.name;
    EXPECT_EQ(again.pause_run, c.left_pause) << c.name;
    EXPECT_EQ(again.segment_start, c.cut.end) << c.name;
  }
}

TEST(Segmenter, FirstFramesUseTheFixedThreshold) {
  // With one frame the spread is 0, so -60 dB decides; the cut that follows reports whether it was loud.
  for (auto [db, loud] : {std::pair{-59.0f, true}, std::pair{-61.0f, false}}) {
    SegmentDetector d;
    std::vector<float> amps(833, 0.0f);
    amps[0] = std::pow(10.0f, db / 20.0f);
    auto cuts = push_frames(d, amps);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].second.had_speech, loud) << db;
  }
}

TEST(Segmenter, FrameEnergyFloorsSilenceAndNaN) {
  std::vector<float> f(kFrameSamples, 0.0f);
  EXPECT_EQ(frame_energy_db(f), -80.0f);
  f.assign(kFrameSamples, 0.5f);
  EXPECT_NEAR(frame_energy_db(f), 20 * std::log10(0.5), 1e-4);
  f[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(frame_energy_db(f), -80.0f);
}

// Speech in bursts with pauses of several lengths and one 27 s stretch, split into chunks in three
// ways: the cuts must be the same, sample for sample.
TEST(Segmenter, SameCutsHoweverTheStreamIsChunked) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> samples;
  auto add = [&](double seconds, float amp) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kSegmentSampleRate); ++i)
      samples.push_back(amp * noise(rng));
  };
  add(7.3, 0.3f);
  add(0.8, 0.001f);
  add(3.1, 0.2f);
  add(0.3, 0.0f);
  add(4.2, 0.25f);
  add(1.1, 0.0005f);
  add(27.0, 0.3f);
  add(2.0, 0.0f);
  add(0.0001, 0.1f);  // a last partial frame

  SegmentDetector whole;
  auto expected = segment_detector_push(whole, samples);
  ASSERT_GE(expected.size(), 3u) << "the fixture should cut at pauses and by force";
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const SegmentCut& c) { return c.forced; }));
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const SegmentCut& c) { return !c.forced; }));
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(expected[i].start, expected[i - 1].end);

  SegmentDetector one;
  std::vector<SegmentCut> by_sample;
  for (float s : samples)
    for (auto& c : segment_detector_push(one, std::span(&s, 1))) by_sample.push_back(c);
  EXPECT_EQ(by_sample, expected);
  EXPECT_EQ(one.frame.size(), samples.size() % kFrameSamples);

  SegmentDetector ragged;
  std::vector<SegmentCut> by_ragged;
  std::uniform_int_distribution<std::size_t> len(0, 3000);
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t n = std::min(len(rng), samples.size() - i);
    for (auto& c : segment_detector_push(ragged, std::span(samples).subspan(i, n))) by_ragged.push_back(c);
    i += n;
  }
  EXPECT_EQ(by_ragged, expected);
}
