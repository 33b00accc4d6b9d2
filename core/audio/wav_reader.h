#pragma once
// Reading WAV files (RIFF/WAVE with PCM or 32-bit float data) into 16 kHz mono float samples: the
// history's recordings for playback and for recognising them again. Malformed files give an error,
// never a crash or an allocation sized by a header that lies.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/runtime/error.h"

namespace talvex {

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;            // significant bits per sample
  std::uint16_t container_bits = 0;  // bits each sample occupies in the file
  bool is_float = false;
};

struct WavContent {
  WavFormat format;
  std::vector<float> samples;  // interleaved, scaled to [-1, 1)
};

// The file's own samples, interleaved, without resampling. Integer samples are scaled by
// 2^-(bits - 1) (8-bit data, stored unsigned, are centred first); float samples are taken as they are.
Result<WavContent> read_wav(const std::filesystem::path& path);

// The file as mono samples at 16,000 Hz.
Result<std::vector<float>> read_wav_16k(const std::filesystem::path& path);

}  // namespace talvex
