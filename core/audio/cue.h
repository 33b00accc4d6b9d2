#pragma once
// The sound cues: three per sound set (start, stop, error), kept in the program as 16-bit
// little-endian mono PCM at 22,050 Hz. The clips are synthesised when the program is built.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/audio/cue_lengths.h"
#include "core/settings/setting_values.h"

namespace talvex {

enum class Cue { Start = 0, Stop = 1, Error = 2 };

// Names written in the log: "Start", "Stop", "Error".
std::string_view cue_name(Cue cue);
// Names written in the log: "Off", "SoftClick", "Pup", "Bell", "WarmBeep", "Quokka", "UltraMinimal".
std::string_view sound_set_log_name(SoundSet set);

// The clip's bytes; empty for the set off.
std::span<const std::uint8_t> cue_clip(SoundSet set, Cue cue);
// Samples of the set's start clip; 0 for off. The recording stays silent that long (plus a margin).
std::size_t start_cue_samples(SoundSet set);

}  // namespace talvex
