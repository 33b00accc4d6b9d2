#pragma once
// The bytes the application writes to the clipboard holder's standard input: one compact JSON
// document, a line feed, then the RGBA bytes of an image when there is one.
#include <optional>
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

// Keys in byte order: "files", "h", "html", "image", "len", "text", "w". A file list with a path
// that is not UTF-8 cannot travel in JSON; it is left out whole rather than handed over short. An
// image travels as pixels: `pixels` is the content's image decoded, and without them no image is
// handed over (the content's own image, a PNG, is not looked at).
std::string holder_input(const ClipboardContent& content, const RgbaPixels* pixels = nullptr);

// What the holder reads: the kinds that travel as they are, and the image as pixels.
struct HolderInput {
  ClipboardContent content;  // without an image
  std::optional<RgbaPixels> pixels;
  bool operator==(const HolderInput&) const = default;
};

// Reads what holder_input wrote (keys in any order, others ignored). Fails without a line feed, on a
// document that is not JSON, and when fewer image bytes follow than "len" says. An image whose
// "len" is not width × 4 × height (computed without overflow) is left out; the other kinds stay.
Result<HolderInput> parse_holder_input(std::string_view input);

}  // namespace talvex
