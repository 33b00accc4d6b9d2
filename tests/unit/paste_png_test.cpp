#include <gtest/gtest.h>

#include "app/paste/png_image.h"

using namespace talvex;

namespace {

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

TEST(PngImage, RoundTripsRgba) {
  ClipboardImage img{2, 3, {}};
  for (int i = 0; i < 24; ++i) img.bytes.push_back(static_cast<std::uint8_t>(i * 7));
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png, 1024), img);
  EXPECT_FALSE(encode_png(ClipboardImage{2, 3, std::vector<std::uint8_t>(23)}));
  EXPECT_FALSE(decode_png("not a png", 1024));
}

TEST(PngImage, HugeDimensionsAreRefusedBeforeAnyPixelMemory) {
  auto png = encode_png(ClipboardImage{1, 1, {1, 2, 3, 4}});
  ASSERT_TRUE(png);
  // IHDR sits right after the 8-byte signature: length, "IHDR", width, height, ..., CRC.
  std::string forged = *png;
  put_be32(forged, 16, 100000);
  put_be32(forged, 20, 100000);
  put_be32(forged, 29, crc32(reinterpret_cast<const unsigned char*>(forged.data()) + 12, 17));
  auto r = decode_png(forged, 256u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "image too large");
}
