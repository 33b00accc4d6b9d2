#pragma once
// Clipboard images travel between X11 clients as PNG; inside the program they are RGBA pixels.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

// Decodes any PNG to 8-bit RGBA. Images of more than max_bytes pixel bytes are refused before any
// pixel memory is taken, so a tiny file cannot claim gigabytes.
Result<ClipboardImage> decode_png(std::string_view png, std::uint64_t max_bytes);
// Fails when the byte count does not match width × 4 × height.
Result<std::string> encode_png(const ClipboardImage& image);

}  // namespace talvex
