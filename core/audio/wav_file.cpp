#include "core/audio/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace talvex {
namespace {

Error errno_error(const std::string& what, int err) { return Error(what, {std::strerror(err)}); }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes all of data at the descriptor's position, continuing after interruptions and short writes.
// A write that fails or writes nothing stops it; the errno of that write is returned (EIO for none).
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t data_size) {
  std::array<std::uint8_t, kWavHeaderSize> h{};
  std::uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // Wraps only for sizes above kWavMaxDataSize, which callers never pass.
  put_u32(p + 4, data_size + 36);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // PCM
  put_u16(p + 22, 1);  // channels
  put_u32(p + 24, kWavSampleRate);
  put_u32(p + 28, kWavSampleRate * 2);  // bytes per second
  put_u16(p + 32, 2);                   // block align
  put_u16(p + 34, 16);                  // bits per sample
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, data_size);
  return h;
}

std::int16_t wav_sample_from_float(float s) {
  if (std::isnan(s)) return 0;
  s = std::clamp(s, -1.0f, 1.0f);
  float v = std::round(s * 32767.0f);
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

void append_wav_samples(WavWriter& writer, std::span<const float> samples) {
  if (samples.empty()) return;
  std::vector<std::uint8_t> buf(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_u16(buf.data() + 2 * i, static_cast<std::uint16_t>(wav_sample_from_float(samples[i])));
  if (write_all(writer.fd, buf.data(), buf.size()) == 0) writer.samples_written += samples.size();
}

Result<int> create_wav_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kWavFileMode);
  if (fd < 0) return std::unexpected(errno_error("cannot create " + path.string(), errno));
  // A file that cannot be made whole is removed at once: nothing would ever complete or remove it.
  auto abandon = [&](const std::string& what, int e) -> Result<int> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(errno_error(what + path.string(), e));
  };
  // A file left from before may carry wider permissions than a new one would get.
  if (::fchmod(fd, kWavFileMode) != 0) return abandon("cannot set mode of ", errno);
  auto header = wav_header(0);
  if (int e = write_all(fd, header.data(), header.size()); e != 0) return abandon("cannot write ", e);
  return fd;
}

Result<std::uint64_t> finalize_wav(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error("cannot read size of " + path.string(), errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t data = size < kWavHeaderSize ? 0 : size - kWavHeaderSize;
  const std::uint64_t data_size = std::min(data & ~std::uint64_t{1}, kWavMaxDataSize);

  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("cannot open " + path.string(), errno));
  auto header = wav_header(static_cast<std::uint32_t>(data_size));
  std::size_t off = 0;
  while (off < header.size()) {
    ssize_t n = ::pwrite(fd, header.data() + off, header.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error("cannot write " + path.string(), e));
    }
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_error("cannot write " + path.string(), errno));
  return data / 2;
}

void close_wav_writer(WavWriter& writer) {
  if (writer.fd >= 0) ::close(writer.fd);
  writer.fd = -1;
}

}  // namespace talvex
