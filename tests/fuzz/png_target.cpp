#include <algorithm>

#include "app/paste/png_image.h"
#include "tests/fuzz/fuzz_target.h"

// The encoding itself happens in the system's libpng, which is not instrumented: the checks are about
// our side of it, what the encoder accepts (pixel counts that match the dimensions, nothing empty, no
// overflow) for pixels taken from the input, and that its file states their size. The header reader,
// which alone decides on a clipboard image's size and cap, is our own code: it refuses with our texts,
// caps to the byte and keeps the file as it is.
namespace talvex::fuzz {
namespace {
// Far above any input the fuzzer makes, far below its memory limit.
constexpr std::uint64_t kMaxPixelBytes = 16u << 20;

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
  FUZZ_CHECK(exact && exact->bytes == data && exact->type == kPngType && exact->width == size->width && exact->height == size->height);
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
  // What the encoder writes, the header reader reads back at the same size.
  auto size = png_size(*encoded);
  FUZZ_CHECK(size && size->width == image.width && size->height == image.height);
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
  check_encode(data);
}

}  // namespace talvex::fuzz
