#pragma once
// Speech activity of a recording: a frame-energy detector with a run rule. Frames of 320 samples
// (20 ms at 16 kHz) are loud at an RMS of 0.016 or more; speech needs five loud frames in a row, so
// clicks and short bumps never count. The dictation thread measures the silence after speech as
// consumed - last_speech_end samples.
#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

inline constexpr std::size_t kVadFrame = 320;
inline constexpr float kVadLoudRms = 0.016f;
inline constexpr std::uint32_t kVadSpeechRun = 5;

struct VadState {
  std::vector<float> pending;           // fewer than one frame between calls
  std::uint64_t consumed = 0;           // samples analysed in whole frames
  std::uint64_t last_speech_end = 0;    // consumed at the end of the last speech frame; 0 when none
  std::uint32_t loud_run = 0;           // consecutive loud frames so far
  bool speech_seen = false;

  // Back to a fresh recording; the pending storage is released.
  void reset();
};

void vad_feed(VadState& vad, std::span<const float> samples);

}  // namespace talvex
