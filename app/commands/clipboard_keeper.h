#pragma once
// The history's copy: text offered on CLIPBOARD from a connection kept for the life of the
// process, so the text stays available after the command has returned, until another application
// takes the selection.
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/error.h"

namespace talvex {

class X11Clipboard;

class ClipboardKeeper {
 public:
  ClipboardKeeper();
  ~ClipboardKeeper();
  // Opens the connection on first use; a broken one is reopened on the next copy.
  Result<void> copy_text(const std::string& text);

 private:
  std::mutex mu_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

}  // namespace talvex
