#pragma once
// The bytes the application writes to the clipboard holder's standard input: one compact JSON
// document, a line feed, then the RGBA bytes of an image when there is one.
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

// Keys in byte order: "files", "h", "html", "image", "len", "text", "w". A file list with a path
// that is not UTF-8 cannot travel in JSON; it is left out whole rather than handed over short.
std::string holder_input(const ClipboardContent& content);

// Reads what holder_input wrote (keys in any order, others ignored). Fails without a line feed, on a
// document that is not JSON, and when fewer image bytes follow than "len" says. An image whose
// "len" is not width × 4 × height (computed without overflow) is left out; the other kinds stay.
Result<ClipboardContent> parse_holder_input(std::string_view input);

}  // namespace talvex
