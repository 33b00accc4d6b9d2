#pragma once
// The X11 clipboard on connections of our own: reads CLIPBOARD and PRIMARY as text, HTML, image
// or file list, and offers content on them, with large transfers in both directions through INCR.
// Every wait on another client is time-limited, so a hung owner or requestor costs a bounded delay.
//
// One object uses two connections: reads run on the caller's thread over the first; a serving thread
// answers other clients' requests for what we offer over the second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/paste/clipboard_content.h"
#include "core/runtime/error.h"

namespace talvex {

struct ClipboardLimits {
  // How long another owner may take to answer a request, and to deliver each INCR chunk.
  std::chrono::milliseconds reply_wait{1000};
  // How long one read may take as a whole, INCR chunks included: the save before a paste with every
  // kind the owner lists, or a single read. Waits per chunk alone let an owner that trickles its data
  // hold the dictation for as long as it likes. xclip hands over a 100 MB text in under 2 s here on a
  // loaded machine, so only texts of several hundred MB, or owners that stall, reach this; beyond it
  // the dictation's wait weighs more than the copy. What is not read by then is left out, as a kind
  // that cannot be read is.
  std::chrono::milliseconds whole_read_wait{5000};
  // How long a requestor may take to fetch each INCR chunk of ours before the transfer is dropped,
  // and how long the transfers of an offer may go on once it is replaced.
  std::chrono::milliseconds requestor_wait{5000};
  // Larger reads are refused (pixels for an image); an INCR transfer whose size hint passes this is
  // refused before any of its data comes. A read holds its data, which grows with what arrives
  // whatever size the owner announces, and at most one 256 KiB reply beside it.
  std::uint64_t max_read_bytes = 256ull << 20;
  // Offers above this size go out in INCR chunks of this size.
  std::size_t chunk_bytes = 256u << 10;
  // Pairs of one MULTIPLE request that are converted; the pairs past them are refused. Requestors
  // name a handful of targets; each pair costs a property write of up to chunk_bytes.
  std::size_t max_multiple_pairs = 64;
};

class X11Clipboard final : public ClipboardPort {
 public:
  // Connects to the display named by DISPLAY.
  static Result<std::unique_ptr<X11Clipboard>> open(ClipboardLimits limits = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<std::vector<std::string>> get_file_list() override;
  Result<ClipboardImage> get_image() override;
  Result<std::string> get_text() override { return get_text(Selection::Clipboard); }
  Result<std::string> get_html() override;
  Result<void> set(const ClipboardContent& offer, Selection selection, bool wait_until_replaced) override;
  // Serves the text, HTML and image from the content's own buffers, kept alive by the offer.
  Result<void> set(std::shared_ptr<const ClipboardContent> offer, Selection selection,
                   bool wait_until_replaced) override;
  // Asks the owner's TARGETS first; an owner that does not answer it is read as text only. A kind
  // lost for another reason than the owner's refusal (time, size, a broken transfer) is logged.
  ClipboardContent read_offered() override;
  Result<SelectionTime> server_time() override;
  OfferOwnership owns_clipboard_with(const ClipboardContent& offered) override;
  void wait_until_replaced(const ClipboardContent& offered) override;
  Result<bool> set_unless_taken_since(const ClipboardContent& offer, SelectionTime since) override;
  // Serves the text, HTML and image from the content's own buffers, kept alive by the offer.
  Result<bool> set_unless_taken_since(std::shared_ptr<const ClipboardContent> offer, SelectionTime since) override;

  Result<std::string> get_text(Selection selection);
  // The target names another owner offers.
  Result<std::vector<std::string>> targets(Selection selection);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvex
