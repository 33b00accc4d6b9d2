#include "app/paste/png_image.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {
// Far above any input the fuzzer makes, far below its memory limit.
constexpr std::uint64_t kMaxPixelBytes = 16u << 20;
}  // namespace

void png_target(std::string_view data) {
  auto image = decode_png(data, kMaxPixelBytes);
  if (!image) return;
  FUZZ_CHECK(rgba_byte_count(image->width, image->height) == image->bytes.size());
  if (image->width == 0 || image->height == 0) return;
  // What the paste worker puts back on the clipboard decodes to the same pixels.
  auto encoded = encode_png(*image);
  FUZZ_CHECK(encoded.has_value());
  auto again = decode_png(*encoded, kMaxPixelBytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *image);
}

}  // namespace talvex::fuzz
