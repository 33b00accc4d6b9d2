/*
 * Finds segment borders in a sample stream by comparing each frame's energy with recent history.
 * segment_detector_push assembles full frames and keeps the remainder for the next call;
 * segment_detector_step classifies a frame and decides whether to cut; segment_detector_cut
 * removes the finished frames. Everything lives in the SegmentDetector, so chunks must arrive in
 * stream order, but their sizes do not change the cuts.
 */
#include "core/recognition/segmenter.h"

#include <algorithm>
#include <cmath>

namespace talvex {

namespace {

// Takes the first m frames as the segment and leaves the rest as the start of the next one. m must
// not exceed the stored frames; energies and loud stay equal in length.
SegmentCut segment_detector_cut(SegmentDetector& d, std::size_t m, bool forced) {
  SegmentCut cut;
  const auto first = d.loud.begin();
  const std::size_t cut_loud = static_cast<std::size_t>(std::count(first, first + static_cast<std::ptrdiff_t>(m), true));
  cut.had_speech = cut_loud > 0;
  d.energies.erase(d.energies.begin(), d.energies.begin() + static_cast<std::ptrdiff_t>(m));
  d.loud.erase(d.loud.begin(), d.loud.begin() + static_cast<std::ptrdiff_t>(m));
  d.loud_count -= cut_loud;
  // The frames left after a cut may be fewer than the pause was long, so the run is limited to
  // what remains.
  d.pause_run = std::min(d.pause_run, d.energies.size());
  cut.start = d.segment_start;
  cut.end = cut.start + static_cast<std::uint64_t>(m) * kFrameSamples;
  cut.forced = forced;
  d.segment_start = cut.end;
  return cut;
}

void segment_detector_step(SegmentDetector& d, float energy, std::vector<SegmentCut>& out) {
  // The history is not cleared by a cut, so a new segment starts with a threshold already adapted
  // to the recording.
  if (d.ring.size() < kEnergyHistoryFrames) {
    d.ring.push_back(energy);
  } else {
    d.ring[d.ring_pos] = energy;
  }
  d.ring_pos = (d.ring_pos + 1) % kEnergyHistoryFrames;

  // Two order statistics of the ring: selecting them gives the values a full sort would.
  std::vector<float>& sorted = d.scratch;
  sorted.assign(d.ring.begin(), d.ring.end());
  const std::size_t n = sorted.size();
  const auto i10 = static_cast<std::size_t>(std::floor(0.1 * static_cast<double>(n - 1)));
  const auto i90 = static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n - 1)));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i90), sorted.end());
  const float p90 = sorted[i90];
  // After the first selection nothing before i90 is larger than p90, so only that part is
  // searched. With 100 values the indexes are 9 and 89; with one value both are 0 and p90 serves
  // for both.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i10),
                   sorted.begin() + static_cast<std::ptrdiff_t>(i90));
  const float p10 = i10 == i90 ? p90 : sorted[i10];
  const float spread = p90 - p10;
  // A nearly flat history gives no useful contrast between quiet and loud, so a fixed level is
  // used instead.
  const float threshold = spread < kMinSpreadDb ? kEnergyFloorDb + kFloorMarginDb : p10 + kThresholdFraction * spread;

  const bool is_loud = energy >= threshold;
  d.energies.push_back(energy);
  d.loud.push_back(is_loud);
  if (is_loud) {
    ++d.loud_count;
    d.pause_run = 0;
  } else {
    ++d.pause_run;
  }

  const std::size_t len = d.energies.size();
  const std::size_t r = d.pause_run;
  // The last r frames are quiet, so a loud frame before the pause exists exactly when any is set.
  if (r >= kMinPauseFrames) {
    // Cuts in the middle of the pause: with len 50 and r 10, m is 40 + 5 = 45, and 5 quiet frames
    // open the next segment.
    const std::size_t m = (len - r) + r / 2;
    if (m >= kMinSegmentFrames && d.loud_count > 0) {
      out.push_back(segment_detector_cut(d, m, false));
      return;
    }
  }
  if (len >= kMaxSegmentFrames) {
    const auto from = d.energies.begin() + static_cast<std::ptrdiff_t>(len - kForcedSearchFrames);
    const auto quietest = std::min_element(from, d.energies.end());  // earliest of equals
    // The quietest frame itself goes to the next segment. At least one frame is taken, so a forced
    // cut cannot be empty.
    const std::size_t m = std::max<std::size_t>(static_cast<std::size_t>(quietest - d.energies.begin()), 1);
    out.push_back(segment_detector_cut(d, m, true));
  }
}

}  // namespace

float frame_energy_db(std::span<const float> frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  // Divides by the full frame length whatever the span's size, so callers must pass complete
  // frames.
  float rms = std::sqrt(sum / static_cast<float>(kFrameSamples));
  if (rms < 1e-10f) rms = 1e-10f;
  float db = 20.0f * std::log10(rms);
  // Written as a negation so that NaN also falls to the floor; a NaN in the history would break
  // the ordering that nth_element relies on.
  if (!(db >= kEnergyFloorDb)) db = kEnergyFloorDb;
  return db;
}

std::vector<SegmentCut> segment_detector_push(SegmentDetector& d, std::span<const float> chunk) {
  std::vector<SegmentCut> out;
  std::size_t i = 0;
  if (!d.frame.empty()) {
    // An unfinished frame is topped up first, so frame borders do not depend on how the stream was
    // chunked.
    const std::size_t take = std::min(kFrameSamples - d.frame.size(), chunk.size());
    d.frame.insert(d.frame.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    i = take;
    if (d.frame.size() == kFrameSamples) {
      segment_detector_step(d, frame_energy_db(d.frame), out);
      d.frame.clear();
    }
  }
  for (; chunk.size() - i >= kFrameSamples; i += kFrameSamples)
    segment_detector_step(d, frame_energy_db(chunk.subspan(i, kFrameSamples)), out);
  // What is left is shorter than a frame and waits for the next call; it is not part of any cut
  // yet.
  d.frame.insert(d.frame.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i), chunk.end());
  return out;
}

}  // namespace talvex
