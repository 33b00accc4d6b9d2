/*
 * Finds a cue's log name, bytes and length from its set and kind; clips are views into one
 * generated byte block, so nothing is copied or freed.
 */
#include "core/audio/cue.h"

namespace talvex {

namespace detail {
// Generated at build time (tools/cue_clips_gen.cpp): the 18 clips back to back, set by set, and
// the 19 offsets that bound them.
extern const std::uint8_t kCueClipBytes[];
extern const std::size_t kCueClipOffsets[];
}  // namespace detail

std::string_view cue_name(Cue cue) {
  switch (cue) {
    case Cue::Start: return "Start";
    case Cue::Stop: return "Stop";
    case Cue::Error: return "Error";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::string_view sound_set_log_name(SoundSet set) {
  switch (set) {
    case SoundSet::Off: return "Off";
    case SoundSet::SoftClick: return "SoftClick";
    case SoundSet::Pup: return "Pup";
    case SoundSet::Bell: return "Bell";
    case SoundSet::WarmBeep: return "WarmBeep";
    case SoundSet::Quokka: return "Quokka";
    case SoundSet::UltraMinimal: return "UltraMinimal";
  }
  return "?";
}

std::span<const std::uint8_t> cue_clip(SoundSet set, Cue cue) {
  if (set == SoundSet::Off) return {};
  // The set with value 2 and Cue::Error give (2 - 1) x 3 + 2 = 5, so the enumerators' order has to
  // match the order of the generated clips.
  const std::size_t i = (static_cast<std::size_t>(set) - 1) * 3 + static_cast<std::size_t>(cue);
  const std::size_t from = detail::kCueClipOffsets[i];
  // The last clip, 17, still has an end, because offset 18 closes the block.
  return {detail::kCueClipBytes + from, detail::kCueClipOffsets[i + 1] - from};
}

std::size_t start_cue_samples(SoundSet set) {
  if (set == SoundSet::Off) return 0;
  // Counted at the clip rate, not the recording rate: 662 samples last about 30 ms.
  return kCueClipSamples[static_cast<std::size_t>(set) - 1][0];
}

}  // namespace talvex
