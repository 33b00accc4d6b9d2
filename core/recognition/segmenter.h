#pragma once
// Cuts a 16 kHz sample stream into segments at pauses so that a dictation is recognised piece by
// piece while the user still speaks. Every 30 ms frame is measured against a threshold drawn from
// the last 10 s of frame energies; a pause of at least 0.5 s after at least 6 s of segment that held
// speech is cut in its middle, and a segment reaching 25 s is cut at the quietest frame of its last
// 2 s. Only energies and frame counts are kept, never samples beyond one partial frame, and the
// result does not depend on how the stream is split into chunks.
#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

inline constexpr std::uint32_t kSegmentSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 480;        // 0.03 s
inline constexpr std::size_t kEnergyHistoryFrames = 333;  // 10 s
inline constexpr std::size_t kMinSegmentFrames = 200;     // 6 s before a pause may cut
inline constexpr std::size_t kMinPauseFrames = 17;        // 0.5 s
inline constexpr std::size_t kMaxSegmentFrames = 833;     // 25 s
inline constexpr std::size_t kForcedSearchFrames = 67;    // 2 s
inline constexpr float kEnergyFloorDb = -80.0f;
inline constexpr float kThresholdFraction = 0.4f;
inline constexpr float kMinSpreadDb = 6.0f;
inline constexpr float kFloorMarginDb = 20.0f;

struct SegmentCut {
  std::uint64_t start = 0;  // sample positions since the detector was created; end exclusive
  std::uint64_t end = 0;
  bool had_speech = false;  // a loud frame lies in the range
  bool forced = false;      // cut at the maximum length rather than at a pause
  bool operator==(const SegmentCut&) const = default;
};

struct SegmentDetector {
  std::vector<float> frame;      // samples of the frame being assembled (< 480)
  std::vector<float> ring;       // frame energies of the last 10 s, dB
  std::size_t ring_pos = 0;
  std::vector<float> energies;   // every frame of the current segment, oldest first
  std::vector<bool> loud;        // parallel to energies
  std::size_t loud_count = 0;    // set flags in loud
  std::size_t pause_run = 0;     // quiet frames at the end of the current segment
  std::uint64_t segment_start = 0;
  std::vector<float> scratch;    // reused for the percentiles
};

// Frame energy in dB: RMS in single precision, at least 1e-10 before the logarithm, raised to the
// floor (also when not a number).
float frame_energy_db(std::span<const float> frame);

// Feeds a chunk of any length; returns the cuts it completed, in order.
std::vector<SegmentCut> segment_detector_push(SegmentDetector& d, std::span<const float> chunk);

}  // namespace talvex
