/*
 * Measures the built-in sound clips against a table of expected lengths and levels, after decoding
 * their 16-bit samples to floats. A second test covers the start clip lengths and the names used
 * in logs. Replacing a clip means updating its row, and for a start clip perhaps the lengths below
 * as well.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/audio/cue.h"
#include "core/audio/sample_format.h"

using namespace talvex;

// Every clip has its fixed length, the common loudness, a peak close to its description, and starts
// and ends at silence (no click when it begins or is cut).
TEST(CueClips, LengthsAndLevels) {
  struct Row {
    SoundSet set;
    Cue cue;
    std::size_t samples;
    double peak_dbfs;
  };
  const Row rows[] = {
      {SoundSet::SoftClick, Cue::Start, 662, -5.8},    {SoundSet::SoftClick, Cue::Stop, 662, -7.1},
      {SoundSet::SoftClick, Cue::Error, 2'426, -4.4},  {SoundSet::Pup, Cue::Start, 2'426, -10.2},
      {SoundSet::Pup, Cue::Stop, 2'426, -10.2},        {SoundSet::Pup, Cue::Error, 4'631, -10.4},
      {SoundSet::Bell, Cue::Start, 6'174, -5.8},       {SoundSet::Bell, Cue::Stop, 5'292, -5.7},
      {SoundSet::Bell, Cue::Error, 2'646, -7.3},       {SoundSet::WarmBeep, Cue::Start, 3'528, -15.4},
      {SoundSet::WarmBeep, Cue::Stop, 3'528, -15.5},   {SoundSet::WarmBeep, Cue::Error, 5'292, -13.8},
      {SoundSet::Quokka, Cue::Start, 2'867, -11.2},    {SoundSet::Quokka, Cue::Stop, 2'867, -12.9},
      {SoundSet::Quokka, Cue::Error, 5'513, -10.5},    {SoundSet::UltraMinimal, Cue::Start, 552, -7.1},
      {SoundSet::UltraMinimal, Cue::Stop, 552, -6.9},  {SoundSet::UltraMinimal, Cue::Error, 2'646, -4.1},
  };
  for (const auto& r : rows) {
    const std::string what = std::string(sound_set_log_name(r.set)) + "/" + std::string(cue_name(r.cue));
    const auto bytes = cue_clip(r.set, r.cue);
    // Each sample takes two bytes, so 662 samples are 1324 bytes. Stopping here on a mismatch also
    // keeps front() and back() below from reading an empty clip.
    ASSERT_EQ(bytes.size(), 2 * r.samples) << what;
    const auto s = pcm16_to_f32(bytes);
    double energy = 0, peak = 0;
    for (float v : s) {
      energy += double(v) * v;
      peak = std::max(peak, double(std::fabs(v)));
    }
    // Energy is a squared quantity, hence the factor 10, while the peak below is an amplitude and
    // takes 20. A level of -20.5 dB is an RMS of about 0.094.
    EXPECT_NEAR(10 * std::log10(energy / s.size()), -20.5, 0.1) << what;
    // The wide tolerance accepts -9.3 to -2.3 dB for a listed peak of -5.8, unlike the tight
    // loudness check.
    EXPECT_NEAR(20 * std::log10(peak), r.peak_dbfs, 3.5) << what;
    EXPECT_LT(peak, 1.0) << what << " must not clip";
    EXPECT_LT(std::fabs(s.front()), 0.01f) << what;
    EXPECT_LT(std::fabs(s.back()), 0.01f) << what;
  }
  // The Off set has no audio at all, so it cannot go through the level checks, and its start
  // length below is 0.
  EXPECT_TRUE(cue_clip(SoundSet::Off, Cue::Start).empty());
}

TEST(CueClips, StartLengthsAndLogNames) {
  EXPECT_EQ(start_cue_samples(SoundSet::Off), 0u);
  EXPECT_EQ(start_cue_samples(SoundSet::Bell), 6'174u);
  EXPECT_EQ(start_cue_samples(SoundSet::UltraMinimal), 552u);
  EXPECT_EQ(sound_set_log_name(SoundSet::SoftClick), "SoftClick");
  EXPECT_EQ(sound_set_log_name(SoundSet::UltraMinimal), "UltraMinimal");
  EXPECT_EQ(cue_name(Cue::Error), "Error");
}
