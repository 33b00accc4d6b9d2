#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <fstream>

#include "core/audio/wav_reader.h"
#include "tests/support/test_util.h"

using namespace talvex;
using talvex::test::TempDir;

namespace {

template <class T>
void write_raw(const std::filesystem::path& p, std::initializer_list<T> v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(std::data(v)), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// sox turns raw samples into a WAV file of the given encoding (its own writer, not ours).
void sox_wav(const std::filesystem::path& raw, const std::filesystem::path& wav, const std::string& encoding,
             int bits, int rate, int channels) {
  auto r = talvex::test::run_process({"sox", "-t", "raw", "-r", std::to_string(rate), "-e", encoding, "-b",
                                      std::to_string(bits), "-c", std::to_string(channels), raw.string(), wav.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void put_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void le(std::vector<std::uint8_t>& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A hand-made file: RIFF header, a format chunk with these fields, a data chunk declaring data_size
// and holding the given bytes.
std::vector<std::uint8_t> wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                    std::uint32_t data_size, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> b{'R', 'I', 'F', 'F'};
  le(b, 36 + data_size, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le(b, 16, 4);
  le(b, tag, 2);
  le(b, channels, 2);
  le(b, rate, 4);
  const std::uint32_t width = (bits + 7u) / 8u;
  le(b, rate * channels * width, 4);
  le(b, channels * width, 2);
  le(b, bits, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  le(b, data_size, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

// Files written by sox in each sample encoding read back to the exact values (16 kHz, so no
// resampling is involved).
TEST(WavReader, SampleEncodingsGiveExactValues) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> raw;
    const char* encoding;
    int bits;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"u8", [](auto& p) { write_raw<std::uint8_t>(p, {0, 128, 255, 64}); }, "unsigned", 8,
       {-1.0f, 0.0f, 0.9921875f, -0.5f}},
      {"s16", [](auto& p) { write_raw<std::int16_t>(p, {-32'768, 0, 16'384, 32'767}); }, "signed", 16,
       {-1.0f, 0.0f, 0.5f, 32'767.0f / 32'768.0f}},
      {"s24", [](auto& p) { write_raw<std::uint8_t>(p, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF}); },
       "signed", 24, {0.5f, -0.5f, -1.0f / 8'388'608.0f}},
      {"s32", [](auto& p) { write_raw<std::int32_t>(p, {1 << 30, -(1 << 29)}); }, "signed", 32, {0.5f, -0.25f}},
      {"f32", [](auto& p) { write_raw<float>(p, {0.25f, -0.75f, 0.125f}); }, "float", 32, {0.25f, -0.75f, 0.125f}},
  };
  for (const auto& c : cases) {
    auto raw = dir / (std::string(c.name) + ".raw");
    auto wav = dir / (std::string(c.name) + ".wav");
    c.raw(raw);
    sox_wav(raw, wav, c.encoding, c.bits, 16'000, 1);
    auto got = read_wav_16k(wav);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WavReader, StereoIsDownmixedAndResampledTo16k) {
  TempDir dir;
  auto wav = dir / "stereo.wav";
  auto r = talvex::test::run_process({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(), "synth", "1",
                                      "sine", "440", "sine", "440", "vol", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = read_wav_16k(wav);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->size(), 16'000u);
  float peak = 0;
  for (float v : *got) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5f, 0.01f);

  auto content = read_wav(wav);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->format.channels, 2);
  EXPECT_EQ(content->format.sample_rate, 44'100u);
  EXPECT_EQ(content->samples.size(), 88'200u);
}

// Malformed files give an error with a clear text and never crash or allocate what the header claims.
TEST(WavReader, MalformedFilesGiveErrors) {
  TempDir dir;
  auto good_raw = dir / "g.raw";
  auto good = dir / "g.wav";
  write_raw<std::int16_t>(good_raw, {1, 2, 3, 4});
  sox_wav(good_raw, good, "signed", 16, 16'000, 1);
  const auto bytes = file_bytes(good);

  auto patched_data_size = wav_bytes(1, 1, 16'000, 16, 0xFFFFFF00u, {1, 0, 2, 0});
  auto no_data = wav_bytes(1, 1, 16'000, 16, 0, {});
  no_data.resize(no_data.size() - 8);
  // The same chunks with the data first: 12 bytes of header, 24 of format, then data.
  auto data_first = wav_bytes(1, 1, 16'000, 16, 4, {1, 0, 2, 0});
  std::rotate(data_first.begin() + 12, data_first.begin() + 36, data_first.end());
  auto data_only = data_first;
  data_only.resize(data_only.size() - 24);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"truncated header", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 30), "truncated WAV format chunk"},
      {"no chunks", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12), "WAV file has no format chunk"},
      {"not wave", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a RIFF/WAVE file"},
      {"data longer than the file", patched_data_size, "truncated WAV data chunk"},
      {"no data", no_data, "WAV file has no data chunk"},
      {"data before the format", data_first, "WAV data chunk comes before the format chunk"},
      {"data and no format", data_only, "WAV file has no format chunk"},
      {"no channels", wav_bytes(1, 0, 16'000, 16, 2, {0, 0}), "WAV file has no channels"},
      {"rate 0", wav_bytes(1, 1, 0, 16, 2, {0, 0}), "unsupported WAV sample rate 0"},
      {"float 64", wav_bytes(3, 1, 16'000, 64, 8, {0, 0, 0, 0, 0, 0, 0, 0}), "unsupported float bit depth 64"},
      {"40 bits", wav_bytes(1, 1, 16'000, 40, 5, {0, 0, 0, 0, 0}), "unsupported WAV sample size 40 bits"},
      {"0 bits", wav_bytes(1, 1, 16'000, 0, 1, {0}), "unsupported bit depth 0"},
      {"a-law", wav_bytes(6, 1, 16'000, 8, 1, {0}), "unsupported WAV format tag 6"},
  };
  for (const auto& c : cases) {
    auto p = dir / "bad.wav";
    put_bytes(p, c.content);
    auto got = read_wav_16k(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }

  auto missing = read_wav_16k(dir / "nope.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot open " + (dir / "nope.wav").string());
  EXPECT_EQ(missing.error().causes, std::vector<std::string>{"No such file or directory"});
}

// Headers that no device or program writes are refused before any sample is read: a frame wider
// than the read buffer (the read loop made no progress), a rate that would make the resampler
// multiply the file (1 Hz: 16,000 output samples per input sample), a sample container wider than
// 32 bits (its bytes were shifted beyond the integer).
TEST(WavReader, HeadersBeyondAnyDeviceAreRefused) {
  TempDir dir;
  // WAVE_FORMAT_EXTENSIBLE: a container of `container` bits holding `valid` bits of PCM.
  auto extensible = [](std::uint16_t container, std::uint16_t valid, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> b{'R', 'I', 'F', 'F'};
    le(b, 4 + 8 + 40 + 8 + static_cast<std::uint32_t>(data.size()), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(b, 40, 4);
    le(b, 0xFFFE, 2);
    le(b, 1, 2);
    le(b, 16'000, 4);
    le(b, 16'000u * (container / 8u), 4);
    le(b, container / 8u, 2);
    le(b, container, 2);
    le(b, 22, 2);     // extension size
    le(b, valid, 2);  // valid bits
    le(b, 4, 4);      // channel mask
    le(b, 1, 2);      // sub-format: PCM, then the rest of its GUID
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le(b, static_cast<std::uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* error;
  };
  const Case cases[] = {
      {"4,097 channels: a frame larger than the read buffer",
       wav_bytes(1, 4'097, 16'000, 16, 4'097 * 2, std::vector<std::uint8_t>(4'097 * 2, 1)), "WAV file has 4097 channels"},
      {"65 channels", wav_bytes(1, 65, 16'000, 16, 130, std::vector<std::uint8_t>(130, 1)), "WAV file has 65 channels"},
      {"1 Hz", wav_bytes(1, 1, 1, 16, 200'000, std::vector<std::uint8_t>(200'000, 1)), "unsupported WAV sample rate 1"},
      {"999 Hz", wav_bytes(1, 1, 999, 16, 2, {1, 0}), "unsupported WAV sample rate 999"},
      {"768,001 Hz", wav_bytes(1, 1, 768'001, 16, 2, {1, 0}), "unsupported WAV sample rate 768001"},
      {"24 bits in a 40-bit container", extensible(40, 24, {0, 0, 0, 0x40, 0, 0, 0, 0, 0xC0, 0}),
       "unsupported WAV sample size 40 bits"},
      {"64-bit container", extensible(64, 32, std::vector<std::uint8_t>(16, 0x7F)), "unsupported WAV sample size 64 bits"},
  };
  for (const auto& c : cases) {
    auto p = dir / "bad.wav";
    put_bytes(p, c.content);
    auto got = read_wav_16k(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }

  // The limits themselves are real formats: 64 channels, 1 kHz and 768 kHz, 24 bits in 32.
  auto at_limits = dir / "limits.wav";
  put_bytes(at_limits, wav_bytes(1, 64, 1'000, 16, 128, std::vector<std::uint8_t>(128, 0)));
  EXPECT_TRUE(read_wav_16k(at_limits));
  put_bytes(at_limits, wav_bytes(1, 1, 768'000, 16, 96, std::vector<std::uint8_t>(96, 0)));
  EXPECT_TRUE(read_wav_16k(at_limits));
  put_bytes(at_limits, extensible(32, 24, {0, 0, 0, 0x40}));
  auto wide = read_wav(at_limits);
  ASSERT_TRUE(wide) << wide.error().full();
  ASSERT_EQ(wide->samples.size(), 1u);
  EXPECT_EQ(wide->samples[0], 0.5f);
}

// Chunks before the format, an odd-sized chunk with its pad byte and a partial last frame are read
// as a tolerant reader should.
TEST(WavReader, SkipsOtherChunksAndIgnoresAPartialFrame) {
  TempDir dir;
  auto b = wav_bytes(1, 2, 16'000, 16, 10, {0, 0x40, 0, 0x40, 0, 0xC0, 0, 0xC0, 7, 7});
  const std::vector<std::uint8_t> list{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  b.insert(b.begin() + 12, list.begin(), list.end());
  put_bytes(dir / "x.wav", b);
  auto got = read_wav_16k(dir / "x.wav");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, (std::vector<float>{0.5f, -0.5f}));
}

// Streaming writers cannot go back to fill in the data size and leave 0 or 0xFFFFFFFF: the samples
// then run to the end of the file, whole frames only. Any other size past the end is a truncation.
TEST(WavReader, DataOfUnknownSizeRunsToTheEndOfTheFile) {
  TempDir dir;
  // 16-bit values 0x4000 (0.5) and 0xC000 (-0.5), then one stray byte.
  const std::vector<std::uint8_t> mono{0, 0x40, 0, 0xC0, 0, 0x40, 7};
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint32_t declared;
    std::vector<std::uint8_t> data;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"0xFFFFFFFF", 1, 0xFFFFFFFFu, mono, {0.5f, -0.5f, 0.5f}},
      {"zero with samples after it", 1, 0, mono, {0.5f, -0.5f, 0.5f}},
      {"zero and nothing after it", 1, 0, {}, {}},
      {"0xFFFFFFFF and nothing after it", 1, 0xFFFFFFFFu, {}, {}},
      {"stereo, half a frame at the end", 2, 0xFFFFFFFFu, {0, 0x40, 0, 0xC0, 0, 0x40}, {0.5f, -0.5f}},
      {"stereo, zero", 2, 0, {0, 0x40, 0, 0xC0, 0, 0x40, 0, 0xC0}, {0.5f, -0.5f, 0.5f, -0.5f}},
  };
  for (const auto& c : cases) {
    auto p = dir / "stream.wav";
    put_bytes(p, wav_bytes(1, c.channels, 16'000, 16, c.declared, c.data));
    auto got = read_wav(p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(got->samples, c.want) << c.name;
  }
  auto p = dir / "stream.wav";
  put_bytes(p, wav_bytes(1, 1, 16'000, 16, 0xFFFFFFFEu, mono));
  auto short_by_far = read_wav(p);
  ASSERT_FALSE(short_by_far);
  EXPECT_EQ(short_by_far.error().message, "truncated WAV data chunk");
}
