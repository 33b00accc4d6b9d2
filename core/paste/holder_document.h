#pragma once
// The bytes the application writes to the clipboard holder's standard input: one compact JSON
// document, a line feed, then the bytes of an image when there is one.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

// Where the holder's input goes, piece by piece; false stops the writing (the reader went away).
using HolderSink = std::function<bool(std::string_view piece)>;

// A text or HTML is escaped and handed to the sink in pieces of about this size.
inline constexpr std::size_t kHolderPieceBytes = 64u << 10;

// Writes the holder's input to `sink`, keys in byte order: "files", "h", "html", "image", "len",
// "text", "type", "w". The image travels as its owner served it: "type" names its MIME type and its
// "len" bytes follow the line as they are. "w" and "h" stay 0, so a holder of an older copy of the
// program, which takes "len" bytes for w × 4 × h RGBA pixels, refuses them instead of misreading them.
// Nothing is built whole: a text or HTML goes out escaped in pieces of about piece_bytes, the image
// straight from the content's buffer. A file list with a path that is not UTF-8 cannot travel in
// JSON; it is left out whole rather than handed over short. False when the sink refused a piece.
bool write_holder_input(const ClipboardContent& content, const HolderSink& sink,
                        std::size_t piece_bytes = kHolderPieceBytes);
// The same input as one string.
std::string holder_input(const ClipboardContent& content);

// What the holder reads: the content, with its image when it travelled as served, and the pixels of
// an image that an older copy of the program handed over as RGBA.
struct HolderInput {
  ClipboardContent content;
  std::optional<RgbaPixels> pixels;
  bool operator==(const HolderInput&) const = default;
};

// Reads what write_holder_input wrote (keys in any order, others ignored), taking the input's buffer
// over for the image's bytes. Fails without a line feed, on a document that is not JSON, and when
// fewer image bytes follow than "len" says. With "type" an image's MIME type, the "len" bytes are
// the image as served under that type; with any other "type" there is no image. Without "type" they
// are RGBA pixels, kept only when "len" is width × 4 × height (computed without overflow). The other
// kinds stay whatever becomes of the image. A text or HTML longer than piece_bytes is decoded in
// pieces of about that size, so the input and the content are about all that is held.
Result<HolderInput> parse_holder_input(std::string input, std::size_t piece_bytes = kHolderPieceBytes);

}  // namespace talvex
