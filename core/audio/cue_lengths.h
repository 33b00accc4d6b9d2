#pragma once
// Lengths of the sound cue clips in samples at 22,050 Hz, per sound set (soft-click, pup, bell,
// warm-beep, quokka, ultra-minimal) and cue (start, stop, error). The dictation silences the start
// clip's length (plus a margin) at the beginning of each recording, so these lengths are fixed.
// Kept free of other includes: the build-time clip generator reads it too.
#include <array>
#include <cstddef>
#include <cstdint>

namespace talvex {

inline constexpr std::uint32_t kCueClipRate = 22'050;
inline constexpr std::size_t kCueSetCount = 6;  // the sets that have clips

inline constexpr std::array<std::array<std::size_t, 3>, kCueSetCount> kCueClipSamples{{
    {662, 662, 2'426},      // soft-click
    {2'426, 2'426, 4'631},  // pup
    {6'174, 5'292, 2'646},  // bell
    {3'528, 3'528, 5'292},  // warm-beep
    {2'867, 2'867, 5'513},  // quokka
    {552, 552, 2'646},      // ultra-minimal
}};

// Every clip is levelled to this RMS over its whole length.
inline constexpr double kCueRmsDbfs = -20.5;

}  // namespace talvex
