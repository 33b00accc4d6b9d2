/*
 * Cuts arriving samples into whole frames and tracks runs of loud ones, carrying the remainder in
 * pending so that the split between calls does not change the result.
 */
#include "core/audio/vad.h"

#include <cmath>

namespace talvex {

void VadState::reset() {
  std::vector<float>().swap(pending);
  consumed = 0;
  last_speech_end = 0;
  loud_run = 0;
  speech_seen = false;
}

void vad_feed(VadState& vad, std::span<const float> samples) {
  vad.pending.insert(vad.pending.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  while (vad.pending.size() - at >= kVadFrame) {
    float energy = 0.0f;
    for (std::size_t i = 0; i < kVadFrame; ++i) energy += vad.pending[at + i] * vad.pending[at + i];
    const float rms = std::sqrt(energy / static_cast<float>(kVadFrame));
    at += kVadFrame;
    vad.consumed += kVadFrame;
    if (rms >= kVadLoudRms) {  // false for NaN
      ++vad.loud_run;
      // Speech starts to count at the fifth loud frame: a run from sample 0 first sets
      // last_speech_end to 1,600.
      if (vad.loud_run >= kVadSpeechRun) {
        vad.speech_seen = true;
        vad.last_speech_end = vad.consumed;
      }
    } else {
      vad.loud_run = 0;
    }
  }
  vad.pending.erase(vad.pending.begin(), vad.pending.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace talvex
