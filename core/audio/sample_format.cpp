/*
 * Turns raw device blocks into mono floats and floats back into device samples, with the format
 * chosen at run time. append_mono_frames and fill_output_frames each switch on the format once per
 * block and hand a template the sample type and its conversion, so the inner loops carry no format
 * test. Input grows the caller's vector; output reads a clip through a position the caller owns
 * and passes again for the next block. No state is kept here between calls.
 */
#include "core/audio/sample_format.h"

#include <cmath>
#include <cstring>

namespace talvex {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

std::size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
    case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

// Must list the same formats as the switch in append_mono_frames, or a format accepted here would
// be refused there; is_output_format and fill_output_frames are tied in the same way.
bool is_input_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    default: return false;
  }
}

bool is_output_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32: return true;
    default: return false;
  }
}

std::int16_t f32_to_i16(float s) {
  if (std::isnan(s)) return 0;
  float v = s * 32'768.0f;
  if (v <= -32'768.0f) return -32'768;
  if (v >= 32'767.0f) return 32'767;
  return static_cast<std::int16_t>(v);
}

std::int32_t f32_to_i32(float s) {
  if (std::isnan(s)) return 0;
  float v = s * 0x1p31f;
  // 2^31 is the first float past the top; every float below it converts exactly.
  if (v >= 0x1p31f) return 2'147'483'647;
  // Written as a subtraction because 2,147,483,648 does not fit a 32-bit int before the minus is
  // applied.
  if (v <= -0x1p31f) return -2'147'483'647 - 1;
  return static_cast<std::int32_t>(v);
}

// Flipping the top bit shifts the signed range up by 32,768: -32,768 gives 0, 0 gives 32,768 and
// 32,767 gives 65,535. NaN therefore lands on the midpoint.
std::uint16_t f32_to_u16(float s) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(f32_to_i16(s)) ^ 0x8000u);
}

std::vector<float> downmix_mono(std::span<const float> interleaved, std::size_t channels) {
  if (channels == 0) channels = 1;
  std::vector<float> out;
  // Rounded up to count a trailing partial frame: 5 samples in 2 channels make 3 frames, the last
  // averaged over 1 sample.
  out.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    const std::size_t len = std::min(channels, interleaved.size() - i);
    float sum = 0.0f;
    for (std::size_t c = 0; c < len; ++c) sum += interleaved[i + c];
    out.push_back(sum / static_cast<float>(len));
  }
  return out;
}

namespace {

template <class T, class Conv>
void append_frames(std::span<const std::byte> raw, std::size_t channels, std::vector<float>& out, Conv conv) {
  // Bytes at the end that do not fill a whole sample are dropped by the division.
  const std::size_t n = raw.size() / sizeof(T);
  const std::byte* p = raw.data();
  out.reserve(out.size() + (n + channels - 1) / channels);
  for (std::size_t i = 0; i < n; i += channels) {
    const std::size_t len = std::min(channels, n - i);
    float sum = 0.0f;
    for (std::size_t c = 0; c < len; ++c) {
      T v;
      // Copied bytewise since raw promises no alignment for T.
      std::memcpy(&v, p + (i + c) * sizeof(T), sizeof(T));
      sum += conv(v);
    }
    out.push_back(sum / static_cast<float>(len));
  }
}

// Writes frames x channels samples unchecked, so the caller must have sized out. Each clip sample
// is converted once and copied to all channels.
template <class T, class Conv>
void fill_frames(std::span<const float> clip, std::size_t& pos, std::span<std::byte> out, std::size_t frames,
                 std::size_t channels, T silence, Conv conv) {
  std::byte* p = out.data();
  for (std::size_t f = 0; f < frames; ++f, ++pos) {
    const T v = pos < clip.size() ? conv(clip[pos]) : silence;
    for (std::size_t c = 0; c < channels; ++c) std::memcpy(p + (f * channels + c) * sizeof(T), &v, sizeof(T));
  }
}

}  // namespace

bool append_mono_frames(std::span<const std::byte> raw, SampleFormat format, std::size_t channels,
                        std::vector<float>& out) {
  if (channels == 0) channels = 1;
  switch (format) {
    case SampleFormat::I16: append_frames<std::int16_t>(raw, channels, out, i16_to_f32); return true;
    case SampleFormat::I32: append_frames<std::int32_t>(raw, channels, out, i32_to_f32); return true;
    case SampleFormat::U8: append_frames<std::uint8_t>(raw, channels, out, u8_to_f32); return true;
    case SampleFormat::U16: append_frames<std::uint16_t>(raw, channels, out, u16_to_f32); return true;
    case SampleFormat::F32: append_frames<float>(raw, channels, out, [](float v) { return v; }); return true;
    case SampleFormat::F64: append_frames<double>(raw, channels, out, f64_to_f32); return true;
    default: return false;
  }
}

bool fill_output_frames(std::span<const float> clip, std::size_t& pos, std::span<std::byte> out,
                        std::size_t frames, std::size_t channels, SampleFormat format) {
  // Checked before anything is written: a short buffer also gives false, with pos and out
  // untouched.
  if (out.size() < frames * channels * sample_format_bytes(format)) return false;
  switch (format) {
    case SampleFormat::I16: fill_frames<std::int16_t>(clip, pos, out, frames, channels, 0, f32_to_i16); return true;
    case SampleFormat::I32: fill_frames<std::int32_t>(clip, pos, out, frames, channels, 0, f32_to_i32); return true;
    case SampleFormat::U16:
      // Unsigned silence is the midpoint 32,768; 0 would be the lowest level.
      fill_frames<std::uint16_t>(clip, pos, out, frames, channels, 32'768, f32_to_u16);
      return true;
    case SampleFormat::F32: fill_frames<float>(clip, pos, out, frames, channels, 0.0f, [](float s) { return s; }); return true;
    default: return false;
  }
}

std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The bytes join as unsigned, then the cast brings back the sign: 0x00, 0x80 make 0x8000,
    // which is -32,768 and gives -1.0.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    out.push_back(static_cast<float>(v) / 32'768.0f);
  }
  return out;
}

}  // namespace talvex
