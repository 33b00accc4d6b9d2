/*
 * Checks clipboard images before they are kept, and turns raw RGBA pixels into a PNG. A served
 * image enters through served_clipboard_image, which passes PNGs on to png_clipboard_image; that
 * reads the header with png_size, bounds the decoded size and only then moves the bytes into its
 * result. encode_png is a separate path from pixels to file through libpng. The functions share no
 * mutable state, and refusals come back as error results.
 */
#include "app/paste/png_image.h"

#include <png.h>

#include <array>
#include <cstring>

namespace talvex {

namespace {

constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, then the IHDR chunk: length (4), name (4), 13 bytes of data, CRC (4).
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 13 + 4;
constexpr std::uint32_t kMaxDimension = 0x7fffffffu;

// Each byte is widened before its shift, because a plain byte would become a signed int, which
// cannot hold 0x89 << 24. Bytes 00 00 01 02 give 258.
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The CRC-32 of PNG chunks, bit by bit: it only ever runs over a header's 17 bytes.
std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

bool depth_suits_colour(unsigned depth, unsigned colour) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;  // grey
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;                 // palette
    case 2: case 4: case 6: return depth == 8 || depth == 16;  // RGB, grey + alpha, RGBA
    default: return false;
  }
}

}  // namespace

Result<PngSize> png_size(std::string_view png) {
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  // The length test comes first so that memcmp and the fixed offsets below, up to byte 32, stay
  // inside the data.
  if (png.size() < kHeaderBytes || std::memcmp(p, kSignature.data(), kSignature.size()) != 0)
    return fail("bad png: no PNG signature");
  const unsigned char* chunk = p + kSignature.size();
  if (be32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return fail("bad png: no header chunk");
  const unsigned char* data = chunk + 8;
  // The CRC covers the name and data but not the length: 17 bytes from offset 12, compared with
  // the four stored at offset 29.
  if (crc32(chunk + 4, 4 + 13) != be32(data + 13)) return fail("bad png: header checksum mismatch");
  PngSize size{be32(data), be32(data + 4)};
  if (size.width == 0 || size.height == 0 || size.width > kMaxDimension || size.height > kMaxDimension)
    return fail("bad png: width or height out of range");
  const unsigned depth = data[8], colour = data[9], compression = data[10], filter = data[11], interlace = data[12];
  if (!depth_suits_colour(depth, colour) || compression != 0 || filter != 0 || interlace > 1)
    return fail("bad png: unknown pixel format");
  return size;
}

Result<ClipboardImage> png_clipboard_image(std::string png, std::uint64_t max_rgba_bytes) {
  auto size = png_size(png);
  if (!size) return std::unexpected(size.error());
  // A 10000 × 10000 PNG counts as 400,000,000 bytes here, however small the file is; a count equal
  // to the limit passes.
  auto rgba = rgba_byte_count(size->width, size->height);
  if (!rgba || *rgba > max_rgba_bytes) return fail("image too large");
  return ClipboardImage{size->width, size->height, std::move(png), kPngType};
}

Result<ClipboardImage> served_clipboard_image(std::string data, std::string type, std::uint64_t max_rgba_bytes) {
  if (type == kPngType) return png_clipboard_image(std::move(data), max_rgba_bytes);
  if (data.empty()) return fail("empty image");
  return ClipboardImage{0, 0, std::move(data), std::move(type)};
}

Result<std::string> encode_png(const RgbaPixels& image) {
  auto size = rgba_byte_count(image.width, image.height);
  if (!size || *size != image.bytes.size()) return fail("image size does not match its pixels");
  if (image.width == 0 || image.height == 0) return fail("empty image");
  // libpng computes its size bound below in 32 bits.
  if (*size + image.height > 0x7fffffffu) return fail("image too large to encode");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  img.flags = PNG_IMAGE_FLAG_FAST;
  // Written once into room for the largest PNG these pixels can make: pages never written to take
  // no memory. Asking libpng for the size first would run the whole compression twice.
  std::string out;
  bool written = false;
  out.resize_and_overwrite(PNG_IMAGE_PNG_SIZE_MAX(img), [&](char* room, std::size_t n) {
    png_alloc_size_t len = n;
    // A stride of 0 makes libpng derive it from the width. len goes in as the room and comes out
    // as the bytes written. The callback can return only a length, so success leaves through
    // `written`, and a failure leaves the string empty.
    written = png_image_write_to_memory(&img, room, &len, 0, image.bytes.data(), 0, nullptr) != 0;
    return written ? static_cast<std::size_t>(len) : 0;
  });
  if (!written) return fail(std::string("png encoding failed: ") + img.message);
  return out;
}

}  // namespace talvex
