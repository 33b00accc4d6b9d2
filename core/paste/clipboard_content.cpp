#include "core/paste/clipboard_content.h"

#include <limits>

namespace talvex {

std::string clipboard_kinds(const ClipboardContent& c) {
  std::string out;
  auto add = [&](bool present, const char* name) {
    if (!present) return;
    if (!out.empty()) out += '+';
    out += name;
  };
  add(c.text.has_value(), "text");
  add(c.html.has_value(), "html");
  add(c.image.has_value(), "image");
  add(c.files.has_value(), "files");
  return out;
}

ClipboardContent choose_offer(const ClipboardContent& c) {
  ClipboardContent offer;
  if (c.files) {
    offer.files = c.files;
  } else if (c.image) {
    offer.image = c.image;
  } else if (c.html) {
    offer.html = c.html;
    offer.text = c.text;
  } else if (c.text) {
    offer.text = c.text;
  }
  return offer;
}

std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (width > kMax / 4) return std::nullopt;
  std::uint64_t row = width * 4;
  if (row != 0 && height > kMax / row) return std::nullopt;
  return row * height;
}

Result<void> restore_clipboard(const ClipboardContent& content, ClipboardPort& clipboard, bool wait_until_replaced) {
  ClipboardContent offer = choose_offer(content);
  if (offer.empty()) return {};
  return clipboard.set(offer, Selection::Clipboard, wait_until_replaced);
}

Result<bool> restore_clipboard(const ClipboardContent& content, ClipboardPort& clipboard, SelectionTime since) {
  ClipboardContent offer = choose_offer(content);
  if (offer.empty()) return true;
  return clipboard.set_unless_taken_since(offer, since);
}

}  // namespace talvex
