#pragma once
// Clipboard images travel between X11 clients as PNG and are kept as the file their owner served;
// their pixels are decoded only for the clipboard holder, whose input carries RGBA.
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
// The PNG as served, with its header's size; refused when its pixels as RGBA would take more than
// max_rgba_bytes, so a tiny file cannot stand for gigabytes wherever it is decoded later.
Result<ClipboardImage> png_clipboard_image(std::string png, std::uint64_t max_rgba_bytes);

// Decodes any PNG to 8-bit RGBA. Images of more than max_bytes pixel bytes are refused before any
// pixel memory is taken.
Result<RgbaPixels> decode_png(std::string_view png, std::uint64_t max_bytes);
// One pass of libpng's fast settings (no filtering, light compression): the holder encodes once, on
// the way to holding, and a smaller file is not worth a slower one there. Fails when the byte count
// does not match width × 4 × height, or for an empty image.
Result<std::string> encode_png(const RgbaPixels& image);

}  // namespace talvex
