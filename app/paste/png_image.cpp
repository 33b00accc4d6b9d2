#include "app/paste/png_image.h"

#include <png.h>

#include <cstring>

namespace talvex {

Result<ClipboardImage> decode_png(std::string_view png, std::uint64_t max_bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return fail(std::string("bad png: ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  auto size = rgba_byte_count(img.width, img.height);
  if (!size || *size > max_bytes) {
    png_image_free(&img);
    return fail("image too large");
  }
  ClipboardImage out;
  out.width = img.width;
  out.height = img.height;
  out.bytes.resize(static_cast<std::size_t>(*size));
  if (!png_image_finish_read(&img, nullptr, out.bytes.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return fail("bad png: " + msg);
  }
  return out;
}

Result<std::string> encode_png(const ClipboardImage& image) {
  auto size = rgba_byte_count(image.width, image.height);
  if (!size || *size != image.bytes.size()) return fail("image size does not match its pixels");
  if (image.width == 0 || image.height == 0) return fail("empty image");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t len = 0;
  if (!png_image_write_get_memory_size(img, len, 0, image.bytes.data(), 0, nullptr))
    return fail(std::string("png encoding failed: ") + img.message);
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &len, 0, image.bytes.data(), 0, nullptr))
    return fail(std::string("png encoding failed: ") + img.message);
  out.resize(len);
  return out;
}

}  // namespace talvex
