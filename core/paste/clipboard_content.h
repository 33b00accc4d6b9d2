#pragma once
// What the paste worker saves from the clipboard and puts back, and what the holder process takes
// over. Each kind is optional; an entirely empty content means there is nothing to put back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/error.h"

namespace talvex {

inline constexpr const char* kPngType = "image/png";

// Whether a target's name is an image's MIME type: "image/" and a subtype.
bool is_image_type(std::string_view name);

// An image as X11 clients hand it to each other: the file its owner served under a MIME type
// ("image/png", "image/jpeg", ...), kept and offered back byte for byte under that type. A PNG's size
// is the one its header states; an image of another type has no header we read, and its width and
// height are 0.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bytes;
  std::string type = kPngType;
  bool operator==(const ClipboardImage&) const = default;
};

// An image's pixels: RGBA, 4 bytes per pixel, rows top to bottom. Only an older copy of the program
// hands an image to the holder this way.
struct RgbaPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const RgbaPixels&) const = default;
};

struct ClipboardContent {
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<ClipboardImage> image;
  std::optional<std::vector<std::string>> files;

  bool empty() const { return !text && !html && !image && !files; }
  bool operator==(const ClipboardContent&) const = default;
};

// The kinds present, in the order text, html, image, files, joined with "+" ("text+html").
std::string clipboard_kinds(const ClipboardContent& c);

// The one offer that putting content back makes: the file list, else the image, else the HTML
// (with the text as its plain alternative), else the text. Kinds not chosen are left out.
ClipboardContent choose_offer(const ClipboardContent& c);
// The same, taking the chosen kinds over instead of copying them (a large text stays one buffer).
ClipboardContent choose_offer(ClipboardContent&& c);

// Width × 4 × height without overflow, or nothing when it does not fit.
std::optional<std::uint64_t> rgba_byte_count(std::uint64_t width, std::uint64_t height);

enum class Selection { Clipboard, Primary };

// A moment of the display server's clock, as a claim of a selection carries it.
struct SelectionTime {
  std::uint32_t value = 0;
  bool operator==(const SelectionTime&) const = default;
};

// Whether CLIPBOARD is still ours with one offer of ours.
enum class Ownership {
  Ours,     // the display server names our side as the owner, and the offer is still the one we make
  Taken,    // a newer offer of ours or another client's copy replaced it
  Unknown,  // the offer is still the one we make, but the display server did not answer in time
};
struct OfferOwnership {
  Ownership state = Ownership::Taken;
  // Ours and Unknown: the server time the offer claimed CLIPBOARD as of. A claim made later as of
  // this very moment is refused by the server when anyone took the selection since.
  SelectionTime since;
  std::string why;  // Unknown: what kept the server's answer from us
  explicit operator bool() const { return state == Ownership::Ours; }
};

// The clipboard facility as the paste worker and the holder use it. Reads are of CLIPBOARD.
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;
  virtual Result<std::vector<std::string>> get_file_list() = 0;
  virtual Result<ClipboardImage> get_image() = 0;
  virtual Result<std::string> get_text() = 0;
  virtual Result<std::string> get_html() = 0;
  // Offers every kind present in `offer` on the selection. Without wait_until_replaced it returns
  // once the selection is ours; with it, only when the offer has been replaced (another owner took
  // the selection, or this object set a new offer).
  virtual Result<void> set(const ClipboardContent& offer, Selection selection, bool wait_until_replaced) = 0;
  // The same for content the caller keeps too: a port may serve it from the content's own buffers,
  // kept alive by the offer, so a large text or image is held once. This one offers a copy.
  virtual Result<void> set(std::shared_ptr<const ClipboardContent> offer, Selection selection,
                           bool wait_until_replaced) {
    return set(*offer, selection, wait_until_replaced);
  }

  // Whether CLIPBOARD is still ours with the offer made from `offered`, the very content handed to the
  // shared set or set_unless_taken_since: the display server names our side as its owner, and no
  // newer offer of ours or claim of another client replaced that offer. An offer made from a copy is
  // never matched. A server that does not answer in time leaves it Unknown.
  virtual OfferOwnership owns_clipboard_with(const ClipboardContent& offered) = 0;
  // Returns once the offer made from `offered` is gone (replaced by a newer offer of ours, taken by
  // another client, or lost with the connection); at once when it is not the current offer.
  virtual void wait_until_replaced(const ClipboardContent& offered) = 0;

  // What the CLIPBOARD's owner offers: each kind named in the owner's list of targets, read once; a
  // text target that cannot be read gives way to the next listed one. A kind it does not list, or
  // that cannot be read, is absent; so is what the owner has not handed over by the save's one
  // deadline, which bounds the whole save however the owner answers.
  virtual ClipboardContent read_offered() = 0;
  // The server's clock now, for a claim made later with set_unless_taken_since.
  virtual Result<SelectionTime> server_time() = 0;
  // Offers on CLIPBOARD as set does without waiting, but claims the selection as of `since`: when
  // another client took it after that moment, the server refuses the claim, nothing is offered and
  // the answer is false.
  virtual Result<bool> set_unless_taken_since(const ClipboardContent& offer, SelectionTime since) = 0;
  // The same for content the caller keeps too: a port may serve it from the content's own buffers,
  // kept alive by the offer, so a large text or image is held once. This one offers a copy.
  virtual Result<bool> set_unless_taken_since(std::shared_ptr<const ClipboardContent> offer, SelectionTime since) {
    return set_unless_taken_since(*offer, since);
  }
};

// Puts one offer of content on CLIPBOARD (see choose_offer); nothing to offer is a success. Content
// that is its own offer is offered shared.
Result<void> restore_clipboard(std::shared_ptr<const ClipboardContent> content, ClipboardPort& clipboard,
                               bool wait_until_replaced);
// The same without waiting, claimed as of `since`: false when another client took the selection
// after that moment, and then nothing is offered. Content that is its own offer is offered shared.
Result<bool> restore_clipboard(std::shared_ptr<const ClipboardContent> content, ClipboardPort& clipboard,
                               SelectionTime since);

}  // namespace talvex
