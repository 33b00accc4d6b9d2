#include "core/audio/wav_reader.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/audio/resampler.h"
#include "core/audio/sample_format.h"
#include "core/runtime/fs.h"

namespace talvex {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// What any real device records, and what the program writes (16 kHz mono, at most ten minutes,
// about 19 MB), with room to spare. Beyond these a header is broken or lying: a rate of 1 Hz
// would make the resampler produce 16,000 samples for every one read.
constexpr std::uint16_t kMaxChannels = 64;
constexpr std::uint32_t kMinSampleRate = 1'000;
constexpr std::uint32_t kMaxSampleRate = 768'000;
constexpr std::uint64_t kMaxWavBytes = std::uint64_t{256} << 20;
constexpr std::uint32_t kUnknownDataSize = 0xFFFFFFFF;

// Sequential reads through one fixed buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buf_(kReadBuffer) {}
  ~BufferedFile() { ::close(fd_); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Reads exactly n bytes; false at the end of the file. Sets error_ on a failed read.
  bool read(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !refill()) return false;
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
      offset_ += take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    const std::uint64_t in_buf = len_ - pos_;
    if (n <= in_buf) {
      pos_ += static_cast<std::size_t>(n);
      offset_ += n;
      return true;
    }
    n -= in_buf;
    offset_ += in_buf;
    pos_ = len_ = 0;
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      error_ = errno;
      return false;
    }
    offset_ += n;
    return true;
  }

  std::uint64_t offset() const { return offset_; }
  int error() const { return error_; }

 private:
  bool refill() {
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error_ = errno;
      if (r <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      return true;
    }
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t offset_ = 0;
  int error_ = 0;
};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Error read_failure(const BufferedFile& f, const char* what) {
  if (f.error() != 0) return Error("read WAV file", {std::strerror(f.error())});
  return Error(what);
}

Result<WavFormat> parse_fmt(const std::vector<std::uint8_t>& c) {
  if (c.size() < 16) return fail("WAV format chunk too short");
  std::uint16_t tag = le16(&c[0]);
  WavFormat f;
  f.channels = le16(&c[2]);
  f.sample_rate = le32(&c[4]);
  const std::uint16_t block_align = le16(&c[12]);
  f.container_bits = le16(&c[14]);
  f.bits = f.container_bits;
  if (tag == kFormatExtensible) {
    if (c.size() < 40) return fail("WAV format chunk too short");
    if (std::uint16_t valid = le16(&c[18]); valid != 0) f.bits = valid;
    tag = le16(&c[24]);  // first two bytes of the sub-format GUID
  }
  if (tag != kFormatPcm && tag != kFormatFloat) return fail("unsupported WAV format tag " + std::to_string(tag));
  if (f.channels == 0) return fail("WAV file has no channels");
  if (f.channels > kMaxChannels) return fail("WAV file has " + std::to_string(f.channels) + " channels");
  if (f.sample_rate < kMinSampleRate || f.sample_rate > kMaxSampleRate)
    return fail("unsupported WAV sample rate " + std::to_string(f.sample_rate));
  f.is_float = tag == kFormatFloat;
  if (f.is_float && (f.container_bits != 32 || f.bits != 32))
    return fail("unsupported float bit depth " + std::to_string(f.bits));
  // Integer containers are whole bytes; bits beyond 32 are rejected later by their count.
  if (!f.is_float) f.container_bits = static_cast<std::uint16_t>((std::max<std::uint16_t>(f.container_bits, 1) + 7) / 8 * 8);
  if (f.container_bits > 32) return fail("unsupported WAV sample size " + std::to_string(f.container_bits) + " bits");
  if (f.bits > f.container_bits) return fail("WAV valid bits " + std::to_string(f.bits) + " exceed the sample size");
  if (block_align != 0 && block_align != f.channels * (f.container_bits / 8))
    return fail("WAV block alignment " + std::to_string(block_align) + " does not match the format");
  return f;
}

}  // namespace

Result<WavContent> read_wav(const std::filesystem::path& path) {
  auto opened = open_regular_file(path, kMaxWavBytes);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  BufferedFile file(fd);
  struct stat st{};
  const std::uint64_t file_size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::uint8_t head[12];
  if (!file.read(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    if (file.error() != 0) return std::unexpected(read_failure(file, ""));
    return fail("not a RIFF/WAVE file");
  }

  std::optional<WavFormat> format;
  bool data_before_format = false;
  for (;;) {
    std::uint8_t ch[8];
    if (!file.read(ch, sizeof ch)) {
      if (file.error() != 0) return std::unexpected(read_failure(file, ""));
      return fail(format ? "WAV file has no data chunk" : "WAV file has no format chunk");
    }
    std::uint32_t size = le32(ch + 4);
    const bool is_data = std::memcmp(ch, "data", 4) == 0;
    // A writer that could not seek back to fill in the size leaves 0 or 0xFFFFFFFF: the samples
    // then run to the end of the file, as common tools read them.
    const bool open_ended = is_data && (size == 0 || size == kUnknownDataSize);
    if (open_ended) size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                        file_size > file.offset() ? file_size - file.offset() : 0, kUnknownDataSize));
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (data_before_format) return fail("WAV data chunk comes before the format chunk");
      if (size > 1024) return fail("WAV format chunk too large");
      if (file.offset() + size > file_size) return fail("truncated WAV format chunk");
      std::vector<std::uint8_t> body(size);
      if (!file.read(body.data(), size)) return std::unexpected(read_failure(file, "truncated WAV format chunk"));
      if (size % 2 == 1) file.skip(1);
      auto f = parse_fmt(body);
      if (!f) return std::unexpected(f.error());
      format = *f;
      continue;
    }
    if (!is_data || !format) {
      // Data before any format chunk cannot be read; what follows tells whether the format comes
      // after it or not at all.
      if (is_data) {
        if (open_ended) return fail("WAV file has no format chunk");
        data_before_format = true;
      }
      if (!file.skip(static_cast<std::uint64_t>(size) + (size % 2))) return std::unexpected(read_failure(file, "truncated WAV chunk"));
      continue;
    }
    if (file.offset() + size > file_size) return fail("truncated WAV data chunk");

    WavContent out;
    out.format = *format;
    const WavFormat& f = out.format;
    if (!f.is_float && (f.bits < 1 || f.bits > 32)) return fail("unsupported bit depth " + std::to_string(f.bits));
    const std::size_t width = f.container_bits / 8;
    const std::size_t frame = width * f.channels;
    const std::size_t count = size / frame * f.channels;  // a trailing partial frame is ignored
    out.samples.reserve(count);
    const int shift = f.container_bits - f.bits;
    const float scale = std::ldexp(1.0f, -(static_cast<int>(f.bits) - 1));
    // Whole frames per read, at least one, so every pass of the loop below makes progress.
    std::vector<std::uint8_t> block(std::max<std::size_t>(1, kReadBuffer / frame) * frame);
    std::size_t left = count * width;
    while (left > 0) {
      const std::size_t n = std::min(left, block.size());
      if (!file.read(block.data(), n)) return std::unexpected(read_failure(file, "truncated WAV data chunk"));
      for (std::size_t i = 0; i < n; i += width) {
        const std::uint8_t* p = &block[i];
        if (f.is_float) {
          float v;
          std::memcpy(&v, p, 4);
          out.samples.push_back(v);
          continue;
        }
        std::int32_t v;
        if (width == 1) {
          v = static_cast<std::int32_t>(p[0]) - 128;
        } else {
          // Little-endian, sign taken from the top byte: place it in the top of 32 bits, shift down.
          std::uint32_t u = 0;
          for (std::size_t b = 0; b < width; ++b) u |= static_cast<std::uint32_t>(p[b]) << (8 * (b + 4 - width));
          v = static_cast<std::int32_t>(u) >> (32 - 8 * width);
        }
        v >>= shift;
        out.samples.push_back(static_cast<float>(v) * scale);
      }
      left -= n;
    }
    return out;
  }
}

Result<std::vector<float>> read_wav_16k(const std::filesystem::path& path) {
  auto content = read_wav(path);
  if (!content) return std::unexpected(content.error());
  std::vector<float> mono = content->format.channels > 1
                                ? downmix_mono(content->samples, content->format.channels)
                                : std::move(content->samples);
  return resample_all(mono, content->format.sample_rate, 16'000);
}

}  // namespace talvex
