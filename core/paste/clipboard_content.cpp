/*
 * Reduces saved clipboard content to one offer and hands it to the port. Both restore_clipboard
 * overloads treat null or empty content as success without calling the port. When the reduction
 * would drop nothing they pass the caller's shared pointer on; otherwise they build a reduced
 * copy.
 */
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

namespace {

// Copies the chosen kinds out of an lvalue, moves them out of an rvalue.
template <class Content>
ClipboardContent chosen_kinds(Content&& c) {
  ClipboardContent offer;
  // Presence decides, not size: an empty file list that is set still wins over an image.
  if (c.files) {
    offer.files = std::forward<Content>(c).files;
  } else if (c.image) {
    offer.image = std::forward<Content>(c).image;
  } else if (c.html) {
    // Forwarding c twice is sound because each use moves only the member it names, so text is
    // still whole after html is taken.
    offer.html = std::forward<Content>(c).html;
    offer.text = std::forward<Content>(c).text;
  } else if (c.text) {
    offer.text = std::forward<Content>(c).text;
  }
  return offer;
}

// Whether the content holds no kind that choose_offer would leave out.
bool is_own_offer(const ClipboardContent& c) {
  if (c.files) return !c.image && !c.html && !c.text;
  if (c.image) return !c.html && !c.text;
  // Only html and text can be left here, and choose_offer keeps both.
  return true;
}

}  // namespace

ClipboardContent choose_offer(const ClipboardContent& c) { return chosen_kinds(c); }
ClipboardContent choose_offer(ClipboardContent&& c) { return chosen_kinds(std::move(c)); }

bool is_image_type(std::string_view name) {
  constexpr std::string_view kPrefix = "image/";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix);
}

std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (width > kMax / 4) return std::nullopt;
  std::uint64_t row = width * 4;
  // The row test avoids dividing by zero when width is 0. For 3 by 2, row is 12 and the result 24;
  // a height above kMax / 12 would give nothing.
  if (row != 0 && height > kMax / row) return std::nullopt;
  return row * height;
}

// Content that is its own offer goes out as it is, without a copy of a large text.
Result<void> restore_clipboard(std::shared_ptr<const ClipboardContent> content, ClipboardPort& clipboard,
                               bool wait_until_replaced) {
  if (!content || content->empty()) return {};
  if (is_own_offer(*content)) return clipboard.set(std::move(content), Selection::Clipboard, wait_until_replaced);
  // The content is const and may be shared with the caller, so this picks the copying overload.
  return clipboard.set(choose_offer(*content), Selection::Clipboard, wait_until_replaced);
}

Result<bool> restore_clipboard(std::shared_ptr<const ClipboardContent> content, ClipboardPort& clipboard,
                               SelectionTime since) {
  // True here means only that no claim was refused; nothing was offered.
  if (!content || content->empty()) return true;
  if (is_own_offer(*content)) return clipboard.set_unless_taken_since(std::move(content), since);
  return clipboard.set_unless_taken_since(choose_offer(*content), since);
}

}  // namespace talvex
