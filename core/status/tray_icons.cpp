/*
 * Paints the tray images into 64 x 64 RGBA buffers and wraps them as PNG without an image or
 * compression library. On its first call tray_icon_png runs draw and then encode_png_rgba for all
 * three icons; later calls return views of the stored results. The encoder puts the pixels in
 * stored deflate blocks, and chunk frames each part with its length and checksum.
 */
#include "core/status/tray_icons.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace talvex {
namespace {

std::uint32_t crc32(const unsigned char* p, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverted on entry and exit, so an earlier result passed as crc continues the same checksum
  // over more bytes.
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

void chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data) {
  // The length counts data alone, while the CRC covers the four type bytes as well.
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::vector<unsigned char> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(body.data(), body.size()));
}

std::vector<unsigned char> draw(TrayIcon icon) {
  constexpr int kSize = 64;
  std::vector<unsigned char> px(kSize * kSize * 4, 0);
  auto set = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    unsigned char* p = &px[(static_cast<std::size_t>(y) * kSize + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  // Black rounded square.
  constexpr double kRadius = 12;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      // Clamping to the square inset by the radius rounds only the corners. Pixel (0, 0) is 11.5
      // short on both axes, about 16.3 away, and stays transparent; (30, 0) is 11.5 away and turns
      // black.
      double cx = std::clamp<double>(x + 0.5, kRadius, kSize - kRadius);
      double cy = std::clamp<double>(y + 0.5, kRadius, kSize - kRadius);
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= kRadius) set(x, y, 0, 0, 0);
    }
  // Sound-wave bars.
  const unsigned char bar = icon == TrayIcon::Working ? 128 : 255;
  constexpr std::array<int, 5> kHeights = {14, 28, 40, 28, 14};
  for (int i = 0; i < 5; ++i) {
    const int x0 = 13 + i * 8, h = kHeights[static_cast<std::size_t>(i)];
    for (int y = 32 - h / 2; y < 32 + h / 2; ++y)
      for (int x = x0; x < x0 + 5; ++x) set(x, y, bar, bar, bar);
  }
  // The dot shares its centre, (52, 12), with the arc of the top right corner; radius 9 against 12
  // leaves a black rim of 3 pixels.
  if (icon == TrayIcon::Recording)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        if (std::hypot(x + 0.5 - 52, y + 0.5 - 12) <= 9) set(x, y, 230, 30, 30);
  return px;
}

}  // namespace

// rgba must hold width * height * 4 bytes, since rows are taken by offset.
std::vector<unsigned char> encode_png_rgba(int width, int height, const std::vector<unsigned char>& rgba) {
  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * width * 4;
    raw.insert(raw.end(), row, row + width * 4);
  }
  std::vector<unsigned char> z = {0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block holds at most 65535 bytes: 70000 would split into 65535 and 4465, while an
  // icon's 64 * 257 = 16448 fit in one. The off == 0 test still writes one empty final block when
  // there are no rows.
  for (std::size_t off = 0; off < raw.size() || off == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
    const bool last = off + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<unsigned char>(n & 0xFF));
    z.push_back(static_cast<unsigned char>(n >> 8));
    z.push_back(static_cast<unsigned char>(~n & 0xFF));
    z.push_back(static_cast<unsigned char>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(off), raw.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

std::span<const unsigned char> tray_icon_png(TrayIcon icon) {
  // The order must match the TrayIcon enumerators, whose value is the index below. Static storage
  // keeps the returned spans valid until the program exits.
  static const std::array<std::vector<unsigned char>, 3> images = {
      encode_png_rgba(64, 64, draw(TrayIcon::Idle)), encode_png_rgba(64, 64, draw(TrayIcon::Recording)),
      encode_png_rgba(64, 64, draw(TrayIcon::Working))};
  return images[static_cast<std::size_t>(icon)];
}

}  // namespace talvex
