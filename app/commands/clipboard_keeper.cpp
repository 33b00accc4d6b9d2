/*
 * Offers copied text on CLIPBOARD through one X11 connection, with a mutex keeping concurrent
 * copies apart.
 */
#include "app/commands/clipboard_keeper.h"

#include "app/x11/x11_selection.h"

namespace talvex {

// Defined here, where X11Clipboard is complete: the unique_ptr needs the full type to delete it.
ClipboardKeeper::ClipboardKeeper() = default;
ClipboardKeeper::~ClipboardKeeper() = default;

Result<void> ClipboardKeeper::copy_text(const std::string& text) {
  std::lock_guard lock(mu_);
  if (!clipboard_) {
    auto opened = X11Clipboard::open();
    if (!opened) return std::unexpected(opened.error());
    clipboard_ = std::move(*opened);
  }
  ClipboardContent content;
  content.text = text;
  auto r = clipboard_->set(content, Selection::Clipboard, false);
  if (!r) clipboard_.reset();
  return r;
}

}  // namespace talvex
