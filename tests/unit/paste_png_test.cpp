/*
 * Checks PNG encoding, reading the size from a PNG header, and turning image bytes into clipboard
 * images under a cap. The size cases start from a small encoded gradient, patch header fields at
 * fixed offsets and recompute the header checksum where needed, so that a refusal comes from the
 * patched field and not from a stale CRC. The cap counts width times height times four, not the
 * length of the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "app/paste/png_image.h"
#include "tests/support/png_fixtures.h"

using namespace talvex;

namespace {

// Bitwise CRC-32 as PNG uses it, low bit first. The term 0u - (c & 1u) is all ones when the low
// bit is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Overwrites four bytes in place, most significant first, so at + 4 must not pass the end of the
// string. 100000, which is 0x000186a0, becomes 00 01 86 a0.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// IHDR sits right after the 8-byte signature: length, "IHDR", width (16), height (20), bit depth
// (24), colour type (25), compression, filter, interlace (28), then the CRC (29) of name and data.
void fix_header_crc(std::string& png) {
  // Covers 4 + 13 = 17 bytes, 12 to 28. Call it after the last header change, or the case is
  // refused for its checksum instead.
  put_be32(png, 29, crc32(reinterpret_cast<const unsigned char*>(png.data()) + 12, 17));
}

RgbaPixels gradient(std::uint32_t w, std::uint32_t h) {
  RgbaPixels img{w, h, {}};
  // Values wrap at 256, so 37 * 7 = 259 gives 3. The alpha bytes vary too, 21 then 49, so a lost
  // or swapped channel shows up.
  for (std::uint32_t i = 0; i < w * h * 4; ++i) img.bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return img;
}

}  // namespace

std::string as_string(const RgbaPixels& img) { return std::string(img.bytes.begin(), img.bytes.end()); }

TEST(PngImage, EncodesRgba) {
  const RgbaPixels img = gradient(2, 3);
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  // ImageMagick decodes the result, so the encoder is not judged by our own reader.
  EXPECT_EQ(test::rgba_by_imagemagick(*png), as_string(img));
  // 2 x 3 pixels need 24 bytes, so 23 are refused; a zero width is refused as well.
  EXPECT_FALSE(encode_png(RgbaPixels{2, 3, std::vector<std::uint8_t>(23)}));
  EXPECT_FALSE(encode_png(RgbaPixels{0, 3, {}}));
}

// The size comes from the header alone: what follows it is never looked at.
TEST(PngImage, SizeIsReadFromTheCheckedHeader) {
  auto encoded = encode_png(gradient(5, 7));
  ASSERT_TRUE(encoded);
  const std::string png = *encoded;
  // Signature and header chunk end at 8 + 4 + 4 + 13 + 4 = 33 bytes, so a cut to 33 keeps the
  // whole header and a cut to 32 loses the last checksum byte.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // nothing: refused
  } cases[] = {
      {"as encoded", [](std::string&) {}, std::pair{5u, 7u}},
      {"the header alone, nothing after it", [](std::string& s) { s.resize(33); }, std::pair{5u, 7u}},
      {"a height the data does not have",
       [](std::string& s) {
         put_be32(s, 20, 100000);
         fix_header_crc(s);
       },
       std::pair{5u, 100000u}},
      {"largest width and height", [](std::string& s) {
         put_be32(s, 16, 0x7fffffff);
         put_be32(s, 20, 0x7fffffff);
         fix_header_crc(s);
       },
       std::pair{0x7fffffffu, 0x7fffffffu}},
      {"16-bit grey", [](std::string& s) {
         // Grey, type 0, allows 16 bits per sample; a palette, type 3, stops at 8, so the same
         // depth is refused further down.
         s[24] = 16;
         s[25] = 0;
         fix_header_crc(s);
       },
       std::pair{5u, 7u}},
      {"cut inside the header", [](std::string& s) { s.resize(32); }, std::nullopt},
      {"signature changed", [](std::string& s) { s[1] = 'p'; }, std::nullopt},
      {"chunk length not 13", [](std::string& s) {
         // The length field lies outside the checksum, so nothing is recomputed here.
         put_be32(s, 8, 14);
       },
       std::nullopt},
      {"first chunk not IHDR", [](std::string& s) {
         s[12] = 'i';
         fix_header_crc(s);
       },
       std::nullopt},
      {"checksum wrong", [](std::string& s) { s[32] ^= 1; }, std::nullopt},
      {"width changed under its checksum", [](std::string& s) { put_be32(s, 16, 6); }, std::nullopt},
      {"width zero", [](std::string& s) {
         put_be32(s, 16, 0);
         fix_header_crc(s);
       },
       std::nullopt},
      {"height past 2^31 - 1", [](std::string& s) {
         put_be32(s, 20, 0x80000000u);
         fix_header_crc(s);
       },
       std::nullopt},
      {"16-bit palette", [](std::string& s) {
         s[24] = 16;
         s[25] = 3;
         fix_header_crc(s);
       },
       std::nullopt},
      {"unknown colour type", [](std::string& s) {
         s[25] = 5;
         fix_header_crc(s);
       },
       std::nullopt},
      {"unknown interlace method", [](std::string& s) {
         s[28] = 2;
         fix_header_crc(s);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = png;
    c.change(changed);
    auto size = png_size(changed);
    if (!c.size) {
      ASSERT_FALSE(size);
      EXPECT_TRUE(size.error().message.starts_with("bad png: ")) << size.error().full();
      continue;
    }
    ASSERT_TRUE(size) << size.error().full();
    EXPECT_EQ(std::pair(size->width, size->height), *c.size);
  }
}

// A clipboard image is the file as it came; the cap counts its pixels as RGBA, to the byte.
TEST(PngImage, ClipboardImageKeepsTheFileAndCapsItsPixels) {
  auto encoded = encode_png(gradient(5, 7));
  ASSERT_TRUE(encoded);
  std::string png = *encoded + "trailing bytes are the owner's business";
  // 5 * 7 pixels of four bytes are 140: a cap of 140 is enough and 139 is not. The trailing text
  // is kept but not counted.
  auto kept = png_clipboard_image(png, 5 * 4 * 7);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (ClipboardImage{5, 7, png, "image/png"}));
  auto over = png_clipboard_image(png, 5 * 4 * 7 - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "image too large");
  EXPECT_FALSE(png_clipboard_image("not a png at all, not even close to it", 1u << 20));
}

// A PNG is checked and capped by its header; any other image type is kept as served, without a size.
TEST(PngImage, ServedImageIsKeptUnderItsType) {
  auto encoded = encode_png(gradient(5, 7));
  ASSERT_TRUE(encoded);
  const std::string jpeg = "\xff\xd8\xff\xe0 not checked \xff\xd9";
  struct Case {
    const char* name;
    std::string data, type;
    // Matters for PNG alone: the other types pass with a cap of 1, and their unknown size is given
    // as 0 by 0.
    std::uint64_t cap;
    std::optional<ClipboardImage> want;
  } cases[] = {
      {"png", *encoded, "image/png", 5 * 4 * 7, ClipboardImage{5, 7, *encoded, "image/png"}},
      {"png over the cap", *encoded, "image/png", 5 * 4 * 7 - 1, std::nullopt},
      {"jpeg bytes under png are no png", jpeg, "image/png", 1u << 20, std::nullopt},
      {"jpeg", jpeg, "image/jpeg", 1, ClipboardImage{0, 0, jpeg, "image/jpeg"}},
      {"png bytes under another type are its own business", *encoded, "image/x-anything", 1,
       ClipboardImage{0, 0, *encoded, "image/x-anything"}},
      {"empty", "", "image/bmp", 1u << 20, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = served_clipboard_image(c.data, c.type, c.cap);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}
