/*
 * Pins the exact values of the conversions between device sample formats and floats from -1 to 1,
 * in both directions. On the way in, append_mono_frames converts a raw block and averages each
 * frame to one sample; on the way out, fill_output_frames repeats each sample on every channel and
 * moves a position along the clip. Full scale is a power of two, so the tests can compare for
 * equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/audio/sample_format.h"

using namespace talvex;

namespace {
// Lays the values out as a device block holds them, in the machine's own byte order.
template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> v) {
  std::vector<std::byte> out(v.size() * sizeof(T));
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}
// The block must hold a whole number of T: the count is rounded down, but all the bytes are
// copied.
template <class T>
std::vector<T> values_of(const std::vector<std::byte>& b) {
  std::vector<T> out(b.size() / sizeof(T));
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(SampleFormat, InputConversions) {
  EXPECT_EQ(u8_to_f32(0), -1.0f);
  EXPECT_EQ(u8_to_f32(128), 0.0f);
  // The middle is 128, so the top is (255 - 128) / 128, just short of 1.
  EXPECT_EQ(u8_to_f32(255), 0.9921875f);
  EXPECT_EQ(i16_to_f32(-32'768), -1.0f);
  EXPECT_EQ(i16_to_f32(16'384), 0.5f);
  EXPECT_EQ(i32_to_f32(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(i32_to_f32(1 << 30), 0.5f);
  EXPECT_EQ(u16_to_f32(0), -1.0f);
  EXPECT_EQ(u16_to_f32(32'768), 0.0f);
  EXPECT_EQ(u16_to_f32(49'152), 0.5f);
  EXPECT_EQ(f64_to_f32(0.1), 0.1f);
}

TEST(SampleFormat, OutputConversions) {
  struct Case {
    float s;
    std::int16_t i16;
    std::int32_t i32;
    std::uint16_t u16;
  };
  // 1.0 scales to 32,768, one more than 16 bits hold, and is clipped to 32,767. -0.99999 scales to
  // about -32,767.7 and is cut to -32,767; the unsigned value is that plus 32,768, so 1. NaN
  // becomes silence, which is 32,768 in the unsigned format.
  const Case cases[] = {
      {0.0f, 0, 0, 32'768},
      {1.0f, 32'767, 2'147'483'647, 65'535},
      {-1.0f, -32'768, std::numeric_limits<std::int32_t>::min(), 0},
      {0.5f, 16'384, 1 << 30, 49'152},
      {-0.99999f, -32'767, static_cast<std::int32_t>(-0.99999f * 0x1p31f), 1},  // truncated toward zero
      {2.0f, 32'767, 2'147'483'647, 65'535},
      {-2.0f, -32'768, std::numeric_limits<std::int32_t>::min(), 0},
      {kNaN, 0, 0, 32'768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_i16(c.s), c.i16) << c.s;
    EXPECT_EQ(f32_to_i32(c.s), c.i32) << c.s;
    EXPECT_EQ(f32_to_u16(c.s), c.u16) << c.s;
  }
}

TEST(SampleFormat, DownmixAveragesFramesAndAShortLastFrame) {
  // The last frame has only the 5 and is divided by the one sample present, giving 5 and not 2.5.
  EXPECT_EQ(downmix_mono(std::vector<float>{1, 3, 5}, 2), (std::vector<float>{2, 5}));
  // A channel count of 0 is treated as mono and must not lead to a division by zero.
  EXPECT_EQ(downmix_mono(std::vector<float>{1, 3, 5}, 0), (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(downmix_mono(std::vector<float>{1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{2, 5}));
  EXPECT_TRUE(downmix_mono({}, 2).empty());
}

// A device block as the microphone delivers it: interleaved, in the device's format.
TEST(SampleFormat, DeviceBlocksBecomeOneSamplePerFrame) {
  std::vector<float> out;
  ASSERT_TRUE(append_mono_frames(bytes_of<std::int16_t>({16'384, -16'384, 32'767, 32'767, -32'768}),
                                 SampleFormat::I16, 2, out));
  EXPECT_EQ(out, (std::vector<float>{0.0f, 32'767.0f / 32'768.0f, -1.0f}));

  out.clear();
  ASSERT_TRUE(append_mono_frames(bytes_of<std::uint8_t>({0, 255, 128}), SampleFormat::U8, 1, out));
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.9921875f, 0.0f}));

  out.clear();
  ASSERT_TRUE(append_mono_frames(bytes_of<double>({0.25, 0.75}), SampleFormat::F64, 2, out));
  EXPECT_EQ(out, (std::vector<float>{0.5f}));

  out.clear();
  ASSERT_TRUE(append_mono_frames(bytes_of<std::uint16_t>({0, 65'535}), SampleFormat::U16, 1, out));
  // out is not cleared between these calls, which shows that each block is added after the earlier
  // ones.
  ASSERT_TRUE(append_mono_frames(bytes_of<std::int32_t>({1 << 30}), SampleFormat::I32, 1, out));
  ASSERT_TRUE(append_mono_frames(bytes_of<float>({0.125f}), SampleFormat::F32, 1, out));
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 32'767.0f / 32'768.0f, 0.5f, 0.125f}));

  EXPECT_FALSE(append_mono_frames(bytes_of<std::int32_t>({1}), SampleFormat::I24, 1, out));
}

TEST(SampleFormat, OutputFramesRepeatTheSampleOnEveryChannelThenSilence) {
  const std::vector<float> clip{0.5f, -1.0f};
  std::size_t pos = 0;
  // 4 frames of 2 channels at 2 bytes each. The clip has only two samples, so the last two frames
  // are silence.
  std::vector<std::byte> block(4 * 2 * 2);
  ASSERT_TRUE(fill_output_frames(clip, pos, block, 4, 2, SampleFormat::U16));
  EXPECT_EQ(values_of<std::uint16_t>(block),
            (std::vector<std::uint16_t>{49'152, 49'152, 0, 0, 32'768, 32'768, 32'768, 32'768}));
  EXPECT_EQ(pos, 4u) << "the position moves on past the end";

  pos = 1;
  std::vector<std::byte> f32(2 * 4);
  ASSERT_TRUE(fill_output_frames(clip, pos, f32, 2, 1, SampleFormat::F32));
  EXPECT_EQ(values_of<float>(f32), (std::vector<float>{-1.0f, 0.0f}));

  pos = 0;
  std::vector<std::byte> i16(2 * 2);
  ASSERT_TRUE(fill_output_frames(clip, pos, i16, 2, 1, SampleFormat::I16));
  EXPECT_EQ(values_of<std::int16_t>(i16), (std::vector<std::int16_t>{16'384, -32'768}));

  std::vector<std::byte> u8(4);
  // U8 is accepted as input but refused as output.
  EXPECT_FALSE(fill_output_frames(clip, pos, u8, 4, 1, SampleFormat::U8));
  EXPECT_EQ(sample_format_name(SampleFormat::U8), "U8");
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU16), "DsdU16");
}

TEST(SampleFormat, Pcm16BytesToFloat) {
  const std::vector<std::uint8_t> bytes{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x12};
  // The bytes are little-endian pairs: 0x00 0x80 is -32,768 and 0x00 0x40 is 16,384. The odd byte
  // at the end is ignored.
  EXPECT_EQ(pcm16_to_f32(bytes), (std::vector<float>{-1.0f, 32'767.0f / 32'768.0f, 0.5f}));
}
