#pragma once
// Clipboard images are kept as the file their owner served; a PNG's header is read for its size, and
// pixels are encoded only by a holder that an older copy of the program handed RGBA to.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a PNG's header states, read without decoding anything: the signature, then an IHDR chunk
// of 13 bytes whose CRC matches, a width and height of 1 to 2^31 - 1 and a bit depth that suits the
// colour type.
Result<PngSize> png_size(std::string_view png);
// The PNG as served, typed image/png, with its header's size; refused when its pixels as RGBA would
// take more than max_rgba_bytes, so a tiny file cannot stand for gigabytes wherever it is decoded.
Result<ClipboardImage> png_clipboard_image(std::string png, std::uint64_t max_rgba_bytes);
// The image as its owner served it under `type`: a PNG as png_clipboard_image keeps it; any other
// type has no header read, is kept as it is and has no size. Empty data is no image.
Result<ClipboardImage> served_clipboard_image(std::string data, std::string type, std::uint64_t max_rgba_bytes);

// One pass of libpng's fast settings (no filtering, light compression): the holder encodes once, on
// the way to holding, and a smaller file is not worth a slower one there. Fails when the byte count
// does not match width × 4 × height, or for an empty image.
Result<std::string> encode_png(const RgbaPixels& image);

}  // namespace talvex
