/*
 * Checks the WAV recorder from the 44-byte header to a finished file. A recording is created with
 * a header that claims no data, samples are appended through a WavWriter, the writer is closed,
 * and finalize_wav then derives the real sizes from the length of the file. The tests compare
 * bytes against values worked out by hand and also ask soxi, so that tool must be installed. Full
 * disks, links, missing folders and files beyond 4 GiB are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/audio/wav_file.h"
#include "core/runtime/fs.h"
#include "tests/support/test_util.h"

using namespace talvex;
using talvex::test::TempDir;

namespace {

// Reads a little-endian number by starting at the highest byte: 24 7d 00 00 gives 0x7d24, or
// 32036. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
// upper bits.
std::uint32_t u32_at(const std::string& bytes, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[off + i]);
  return v;
}

std::string header_string(std::uint32_t data_size) {
  auto h = wav_header(data_size);
  return std::string(h.begin(), h.end());
}

// Returns 0 when the file cannot be examined, which matches none of the modes the tests expect.
// The mask 07777 also keeps the set-id and sticky bits visible.
mode_t file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Growing an empty file with ftruncate leaves a hole that reads as zeros. A failed ASSERT leaves
// only this helper, not the test that called it.
void make_file_of_size(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The header only: some fixtures are gigabytes long (sparse).
std::string read_file_prefix(const fs::path& p) {
  std::string out(44, '\0');
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  ::close(fd);
  // A shorter file gives a shorter string, so callers check for 44 bytes before reading fields.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The trailing newline is removed so the answer can be compared as plain text.
std::string soxi(const std::string& flag, const fs::path& p) {
  auto r = talvex::test::run_process({"soxi", flag, p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

}  // namespace

TEST(WavFile, HeaderHasTheExactLayout) {
  // Built by hand from the format: every field little-endian.
  const unsigned char expected[44] = {
      'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   1,    0,    1,    0,    0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
      2,   0,   16,  0,   'd',  'a',  't',  'a',  0x00, 0x7d, 0x00, 0x00};
  EXPECT_EQ(header_string(32000), std::string(reinterpret_cast<const char*>(expected), 44));
}

// 0.5 times 32767 is 16383.5 and becomes 16384; the negative half becomes -16384. Input beyond 1
// is clamped, infinities included, and the range is symmetric, so -32768 is not produced. NaN has
// no sensible value and turns into silence.
TEST(WavFile, SamplesConvertWithScale32767AndHalvesAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.5f, 32767},  {1.0f, 32767},     {0.5f, 16384},     {-0.5f, -16384},
      {-1.0f, -32767}, {-2.0f, -32767}, {0.0f, 0},         {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},    {-std::numeric_limits<float>::infinity(), -32767},
      {1.0f / 32767.0f, 1},                                {-0.6f / 32767.0f, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_sample_from_float(c.in), c.out) << "input " << c.in;
}

TEST(WavFile, CreateWritesHeaderAndOwnerOnlyModeWhateverTheUmask) {
  TempDir dir;
  const fs::path fresh = dir / "1.wav";
  const fs::path old = dir / "2.wav";
  ASSERT_TRUE(atomic_replace(old, std::string(500, 'x'), 0666).has_value());
  ::chmod(old.c_str(), 0666);

  // With a umask of 0 nothing is masked away, so the mode 0600 must come from create_wav_file
  // itself. The umask belongs to the whole process and is therefore put back before any assertion
  // can leave the test.
  mode_t saved = ::umask(0);
  auto a = create_wav_file(fresh);
  auto b = create_wav_file(old);
  ::umask(saved);

  for (auto [res, path] : {std::pair{&a, fresh}, std::pair{&b, old}}) {
    ASSERT_TRUE(res->has_value()) << res->error().full();
    // The position right behind the header is where the first appended sample has to go.
    EXPECT_EQ(::lseek(**res, 0, SEEK_CUR), 44) << path;
    ::close(**res);
    EXPECT_EQ(file_mode(path), 0600u) << path;
    EXPECT_EQ(read_file(path).value(), header_string(0)) << "an old file is truncated: " << path;
  }
}

TEST(WavFile, CreateFailsForMissingFolderAndDoesNotFollowLinks) {
  TempDir dir;
  EXPECT_FALSE(create_wav_file(dir / "missing" / "1.wav").has_value());

  const fs::path target = dir / "elsewhere.txt";
  ASSERT_TRUE(atomic_replace(target, "keep").has_value());
  // Opening through the link would truncate the file it points to, so the content is compared as
  // well as the failure.
  fs::create_symlink(target, dir / "link.wav");
  EXPECT_FALSE(create_wav_file(dir / "link.wav").has_value());
  EXPECT_EQ(read_file(target).value(), "keep");
}

TEST(WavFile, AppendWritesLittleEndianPcmAndCountsSamples) {
  TempDir dir;
  const fs::path p = dir / "r.wav";
  auto fd = create_wav_file(p);
  ASSERT_TRUE(fd.has_value());
  // The writer starts with a count of 0 and takes over the descriptor; close_wav_writer closes it
  // and sets it to -1.
  WavWriter w{0, *fd};
  append_wav_samples(w, std::vector<float>{});
  EXPECT_EQ(w.samples_written, 0u);
  append_wav_samples(w, std::vector<float>{0.5f, -0.5f});
  append_wav_samples(w, std::vector<float>{1.0f});
  EXPECT_EQ(w.samples_written, 3u);
  close_wav_writer(w);
  EXPECT_EQ(w.fd, -1);
  close_wav_writer(w);  // a second close is harmless

  const std::string bytes = read_file(p).value();
  ASSERT_EQ(bytes.size(), 44u + 6u);
  // 0.5 becomes 0x4000, -0.5 becomes 0xc000 and 1.0 becomes 0x7fff, each with the low byte first.
  // The length 6 must be given because the text begins with a zero byte.
  EXPECT_EQ(bytes.substr(44), std::string("\x00\x40\x00\xc0\xff\x7f", 6));
}

TEST(WavFile, FailedWritesAreAbsorbedWithoutCounting) {
  // /dev/full fails every write with "no space left": the recording of a full disk.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Starting at 5 tells an unchanged count from one that was reset to 0.
  WavWriter w{5, full};
  append_wav_samples(w, std::vector<float>(1600, 0.25f));
  EXPECT_EQ(w.samples_written, 5u);
  close_wav_writer(w);

  // A descriptor of -1 marks a closed writer; appending to it must do nothing.
  WavWriter closed{7, -1};
  append_wav_samples(closed, std::vector<float>(10, 0.1f));
  EXPECT_EQ(closed.samples_written, 7u);
}

TEST(WavFile, FinalizeSizesTheHeaderFromTheFile) {
  struct Case {
    std::uint64_t file_size;
    std::uint32_t data_size;
    std::uint64_t samples;
  };
  // The capped size 4,294,967,259 plus 36 is 4,294,967,295, the largest 32-bit value. The count
  // still comes from the file: 5,000,000,000 bytes make 2,500,000,000 samples.
  const Case cases[] = {
      {44 + 32'001, 32'000, 16'000},  // an odd byte left by a torn write is not counted
      {44, 0, 0},
      {10, 0, 0},  // shorter than a header
      // Beyond 4 GiB the sizes are capped so RIFF size fits 32 bits; the count is not.
      {44 + 5'000'000'000ull, 4'294'967'259u, 2'500'000'000ull},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path p = dir / ("f" + std::to_string(c.file_size) + ".wav");
    make_file_of_size(p, c.file_size);  // sparse, so the large case costs no disk
    auto n = finalize_wav(p);
    ASSERT_TRUE(n.has_value()) << n.error().full();
    EXPECT_EQ(*n, c.samples) << c.file_size;
    const std::string head = read_file_prefix(p);
    // Holds for the 10-byte file too, so finalizing has to write a whole header and not just patch
    // the two size fields.
    ASSERT_EQ(head.size(), 44u);
    EXPECT_EQ(u32_at(head, 40), c.data_size) << c.file_size;
    EXPECT_EQ(u32_at(head, 4), c.data_size + 36u) << c.file_size;
    EXPECT_EQ(head, header_string(c.data_size)) << c.file_size;
  }
  // The odd-sized example is a file other tools accept at its real length.
  EXPECT_EQ(soxi("-s", dir / "f32045.wav"), "16000");
}

TEST(WavFile, FinalizeOfMissingFileFailsWithoutCreatingIt) {
  TempDir dir;
  EXPECT_FALSE(finalize_wav(dir / "none.wav").has_value());
  EXPECT_FALSE(fs::exists(dir / "none.wav"));
}

TEST(WavFile, FinishedRecordingIsReadBySoxAtItsLength) {
  TempDir dir;
  const fs::path p = dir / "speech.wav";
  auto fd = create_wav_file(p);
  ASSERT_TRUE(fd.has_value());
  WavWriter w{0, *fd};
  std::vector<float> chunk(1600);
  // The sine runs on over chunk borders because the sample index is c * 1600 + i; 30 chunks of
  // 1600 are 48,000 samples, 3 s at 16,000 per second.
  for (int c = 0; c < 30; ++c) {  // 3 s in recorder-sized chunks
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(c * 1600 + i) / 16000.0f);
    append_wav_samples(w, chunk);
  }
  close_wav_writer(w);
  EXPECT_EQ(w.samples_written, 48'000u);
  // Finalizing comes after the close and counts from the file size, so it confirms the writer's
  // own count independently.
  EXPECT_EQ(finalize_wav(p).value(), 48'000u);

  EXPECT_EQ(soxi("-r", p), "16000");
  EXPECT_EQ(soxi("-c", p), "1");
  EXPECT_EQ(soxi("-b", p), "16");
  EXPECT_EQ(soxi("-s", p), "48000");
  EXPECT_EQ(soxi("-D", p), "3.000000");
}
