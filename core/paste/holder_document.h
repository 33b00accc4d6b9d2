#pragma once
// What the application hands the clipboard holder on its standard input: a line naming the form, one
// compact JSON document that counts each kind's bytes and gives the moment our offer claimed the
// clipboard, a line feed, then each kind's bytes as the session kept them (a text or a path that is
// not UTF-8 travels as it is). The holder also reads what an older copy of the program writes, as an
// update's restart hands that over: one JSON document with the text, the HTML and the paths as JSON
// strings, a line feed, then the bytes of an image.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

// The first line of the input in the form that carries every kind as its bytes. A document of the
// older form is JSON and never starts so; a holder of an older copy of the program refuses this line
// as a document that is not JSON, and holds nothing instead of something else.
inline constexpr std::string_view kHolderFormLine = "talvex-clipboard 2";

// The older form's long texts are decoded in pieces of about this size.
inline constexpr std::size_t kHolderPieceBytes = 64u << 10;

// The form's document is refused past this size: 65,536 paths' counts take under 1 MiB.
inline constexpr std::size_t kMaxHolderDocumentBytes = 16u << 20;

// The lines written before the content's bytes: kHolderFormLine, then the document, keys in byte
// order: "files" (each path's byte count, or null), "html" (a byte count, or null), "image" (a byte
// count, or null), "since" (the server time the holder claims CLIPBOARD as of; 0: as of its own
// now), "text" (a byte count, or null), "type" (the image's MIME type, or null).
std::string holder_header(const ClipboardContent& content, std::optional<SelectionTime> since);
// The content's bytes, in the order the document counts them: each path, the HTML, the image, the
// text. Views into the content.
std::vector<std::string_view> holder_payload(const ClipboardContent& content);
// The header and the payload as one string.
std::string holder_input(const ClipboardContent& content, std::optional<SelectionTime> since = std::nullopt);

// What the holder reads: the content, the pixels of an image that an older copy of the program
// handed over as RGBA, and the moment to claim the clipboard as of (none: the older form, claimed as
// of the holder's now).
struct HolderInput {
  ClipboardContent content;
  std::optional<RgbaPixels> pixels = std::nullopt;
  std::optional<SelectionTime> since = std::nullopt;
  bool operator==(const HolderInput&) const = default;
};

// Where the holder reads its input from.
struct HolderSource {
  // Up to n bytes into buf; 0 at the end.
  std::function<Result<std::size_t>(char* buf, std::size_t n)> read;
  // The bytes left to read, when known (a file): a count past them is refused before any memory is
  // taken for it, and each kind's string is taken at its size at once.
  std::optional<std::uint64_t> size;
};

// Reads the whole input. In the form of kHolderFormLine each kind's bytes go straight into a string
// of their own; a document that is not an object of counts, a "type" that is no image type beside an
// image, and fewer bytes than counted fail (bytes past them are ignored). Any other input is read to
// its end as the older form (parse_holder_input).
Result<HolderInput> read_holder_input(const HolderSource& source);
// An input held in memory, as a source.
HolderSource holder_source(std::string_view input);

// Reads the older form (keys in any order, others ignored), taking the input's buffer over for an
// image's bytes. Fails without a line feed, on a document that is not JSON, and when fewer image
// bytes follow than "len" says. With "type" an image's MIME type, the "len" bytes are the image as
// served under that type; with any other "type" there is no image. Without "type" they are RGBA
// pixels, kept only when "len" is width × 4 × height (computed without overflow). The other kinds
// stay whatever becomes of the image. A text or HTML longer than piece_bytes is decoded in pieces of
// about that size, so the input and the content are about all that is held.
Result<HolderInput> parse_holder_input(std::string input, std::size_t piece_bytes = kHolderPieceBytes);

}  // namespace talvex
