#pragma once
// Sample formats of audio device streams and the conversions between them and the application's
// 32-bit float samples. Input conversions feed the microphone (every frame averaged to one mono
// sample); output conversions feed cue playback (the same sample on every channel of a frame).
// Output scales by 32,768 while the recording file's writer scales by 32,767.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talvex {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

// Short name, as shown in errors: "I16", "U8", "DsdU32" ...
std::string_view sample_format_name(SampleFormat f);
// Bytes one sample takes in a device buffer (I24 and U24 are held in 4 bytes).
std::size_t sample_format_bytes(SampleFormat f);
// The six formats the microphone accepts: I16, I32, U8, U16, F32, F64.
bool is_input_format(SampleFormat f);
// The four formats cue playback writes: I16, I32, U16, F32.
bool is_output_format(SampleFormat f);

// Input conversions, one sample to float.
inline float u8_to_f32(std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) * 0x1p-7f; }
inline float i16_to_f32(std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; }
inline float i32_to_f32(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
inline float u16_to_f32(std::uint16_t v) { return static_cast<float>(static_cast<int>(v) - 32'768) * 0x1p-15f; }
inline float f64_to_f32(double v) { return static_cast<float>(v); }

// Output conversions from float: clamped, truncated toward zero, NaN gives silence.
std::int16_t f32_to_i16(float s);
std::int32_t f32_to_i32(float s);
std::uint16_t f32_to_u16(float s);

// Interleaved samples to one sample per frame: each frame's samples summed in order in float and
// divided by the frame's length; a trailing partial frame is averaged over its own length.
// A channel count of 0 counts as 1.
std::vector<float> downmix_mono(std::span<const float> interleaved, std::size_t channels);

// Converts a raw block of interleaved device samples (native byte order) and appends one averaged
// sample per frame to out. Only the six input formats are accepted; false for any other.
bool append_mono_frames(std::span<const std::byte> raw, SampleFormat format, std::size_t channels,
                        std::vector<float>& out);

// Fills frames of an interleaved output block: each frame takes clip[pos] (silence once pos is past
// the end) on every channel and pos advances by one, also past the end. Only the four output formats;
// false for any other. out must hold frames x channels samples of the format.
bool fill_output_frames(std::span<const float> clip, std::size_t& pos, std::span<std::byte> out,
                        std::size_t frames, std::size_t channels, SampleFormat format);

// Little-endian signed 16-bit PCM bytes to float by value / 32,768; a trailing odd byte is ignored.
std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> bytes);

}  // namespace talvex
