#include <algorithm>

#include "app/paste/png_image.h"
#include "tests/fuzz/fuzz_target.h"

// The decoding itself happens in the system's libpng, which is not instrumented: coverage only
// guides the fuzzer through our side of it, so the checks below are about that side. What the
// wrapper does with the decoder's dimensions (the pixel-byte limit, exactly at its edge), with its
// errors (mapped to our texts, never a partly filled image) and what the encoder accepts (pixel
// counts that match the dimensions, nothing empty, no overflow) for pixels taken from the input.
// The header reader, which alone decides on a clipboard image's size and cap, is our own code: it
// agrees with the decoder on every image the decoder reads, and keeps the file as it is.
namespace talvex::fuzz {
namespace {
// Far above any input the fuzzer makes, far below its memory limit.
constexpr std::uint64_t kMaxPixelBytes = 16u << 20;

bool is_decode_error(const Error& e) { return e.message == "image too large" || e.message.starts_with("bad png: "); }

void check_header(std::string_view data) {
  auto size = png_size(data);
  if (!size) {
    FUZZ_CHECK(size.error().message.starts_with("bad png: "));
    FUZZ_CHECK(!png_clipboard_image(std::string(data), kMaxPixelBytes));
    return;
  }
  FUZZ_CHECK(size->width > 0 && size->height > 0);
  const auto bytes = rgba_byte_count(size->width, size->height);
  FUZZ_CHECK(bytes.has_value());
  auto under = png_clipboard_image(std::string(data), *bytes - 1);
  FUZZ_CHECK(!under && under.error().message == "image too large");
  auto exact = png_clipboard_image(std::string(data), *bytes);
  FUZZ_CHECK(exact && exact->png == data && exact->width == size->width && exact->height == size->height);
}

void check_decode(std::string_view data) {
  auto image = decode_png(data, kMaxPixelBytes);
  if (!image) {
    FUZZ_CHECK(is_decode_error(image.error()));
    return;
  }
  auto size = png_size(data);
  FUZZ_CHECK(size && size->width == image->width && size->height == image->height);
  const auto bytes = rgba_byte_count(image->width, image->height);
  FUZZ_CHECK(bytes && *bytes == image->bytes.size());
  // The limit holds to the byte: one less refuses the image before decoding, the exact size reads it.
  if (*bytes > 0) {
    auto under = decode_png(data, *bytes - 1);
    FUZZ_CHECK(!under && under.error().message == "image too large");
  }
  auto exact = decode_png(data, *bytes);
  FUZZ_CHECK(exact && *exact == *image);
  if (image->width == 0 || image->height == 0) return;
  // What the clipboard holder offers decodes to the same pixels.
  auto encoded = encode_png(*image);
  FUZZ_CHECK(encoded.has_value());
  auto again = decode_png(*encoded, kMaxPixelBytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *image);
}

// The input's bytes as pixels of an image whose width the first byte chooses.
void check_encode(std::string_view data) {
  if (data.empty()) return;
  RgbaPixels image;
  image.width = 1u + static_cast<unsigned char>(data[0]) % 64u;
  data.remove_prefix(1);
  image.height = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() / (4u * image.width), 64));
  image.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(4u * image.width * image.height));
  auto encoded = encode_png(image);
  if (image.height == 0) {
    FUZZ_CHECK(!encoded);
    return;
  }
  FUZZ_CHECK(encoded.has_value());
  auto back = decode_png(*encoded, kMaxPixelBytes);
  FUZZ_CHECK(back && *back == image);
  // Pixels that do not match the dimensions are refused, however the product overflows.
  RgbaPixels wrong = image;
  wrong.bytes.push_back(0);
  FUZZ_CHECK(!encode_png(wrong));
  wrong.bytes.pop_back();
  wrong.height = 0xFFFFFFFFu;
  wrong.width = 0xFFFFFFFFu;
  FUZZ_CHECK(!encode_png(wrong));
}

}  // namespace

void png_target(std::string_view data) {
  check_header(data);
  check_decode(data);
  check_encode(data);
}

}  // namespace talvex::fuzz
