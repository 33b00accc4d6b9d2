#pragma once
// The recording file of a dictation: 16-bit signed little-endian PCM, mono, 16 kHz, behind a
// 44-byte header. The file is created with its header first (data size 0), the recorder appends
// samples through a WavWriter while recording, and the header is completed afterwards from the size
// of the data actually on disk, so a file cut off by a crash can still be completed later.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/runtime/error.h"

namespace talvex {

inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::uint32_t kWavSampleRate = 16000;
// Largest data size whose RIFF size (data size + 36) still fits in 32 bits.
inline constexpr std::uint64_t kWavMaxDataSize = 4'294'967'259;
// Recordings hold the user's voice: readable by the owner only, from creation on.
inline constexpr unsigned kWavFileMode = 0600;

// The recording file as the recorder appends to it. It is a plain value on purpose: it travels to
// the recorder with the start request and comes back with the result, and whoever holds it last
// closes the descriptor (close_wav_writer).
struct WavWriter {
  std::uint64_t samples_written = 0;  // samples appended by this writer
  int fd = -1;                        // positioned after the header; -1 when there is no file
};

// The header for a file of our format whose data chunk holds data_size bytes.
std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_size);

// One sample as stored in the file: clamped to [-1, 1], scaled by 32,767, rounded half away from
// zero; NaN gives 0.
std::int16_t wav_sample_from_float(float s);

// Appends the samples at the descriptor's position as one buffer. Interrupted and short writes are
// continued; any other failure abandons the rest of the buffer silently, and samples_written grows
// only when the whole buffer was written (the header is completed from the file's size anyway).
void append_wav_samples(WavWriter& writer, std::span<const float> samples);

// Creates (or truncates) the file with mode 0600, without following a link at path, and writes the
// header with data size 0. Answers the open descriptor positioned right after the header. When the
// header cannot be written (a full disk) the descriptor is closed and the file removed.
Result<int> create_wav_file(const std::filesystem::path& path);

// Completes the header of an existing file from its size: data size = (size - 44) rounded down to
// even, at most kWavMaxDataSize; RIFF size = data size + 36. Answers the number of whole samples on
// disk, (size - 44) / 2 without the cap, or 0 for a file shorter than a header.
Result<std::uint64_t> finalize_wav(const std::filesystem::path& path);

// Closes the writer's descriptor when it has one.
void close_wav_writer(WavWriter& writer);

}  // namespace talvex
