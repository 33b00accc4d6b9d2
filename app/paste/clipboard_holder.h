#pragma once
// On X11 a selection lives only as long as the process that offers it. At exit the paste worker hands
// what it still offers to a holder: a second copy of the program started as `--hold-clipboard`, which
// reads the content from standard input, takes the CLIPBOARD, answers "held" and keeps the content
// until another application takes the clipboard.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/paste/clipboard_content.h"
#include "core/runtime/channel.h"

namespace talvex {

class X11Clipboard;

inline constexpr const char* kHoldClipboardArg = "--hold-clipboard";
inline constexpr auto kHolderReplyWait = std::chrono::seconds(2);

// Application side, on the paste worker's thread. Every outcome is logged. The holder is program when
// given (an update's restart names the installed program), else the program's own file.
void hand_clipboard_to_helper(ClipboardPort& clipboard, const ClipboardContent& content,
                              const std::optional<std::filesystem::path>& program = std::nullopt);
// Reads one line from the holder's standard output and sends it; owns and closes fd.
void read_helper_reply(int fd, Sender<std::string> reply);

// The holder process's whole work; its result is the process's exit status.
int run_clipboard_holder();
// The holder's serving thread: offers the content through `serving` (none: nothing is held) until it
// is replaced, from the content's own buffers, so a large text is held once however many threads
// look at it.
void hold_clipboard_thread(std::shared_ptr<const ClipboardContent> content, ClipboardPort* serving);
// Up to 40 checks, 50 ms apart, that `serving` owns CLIPBOARD with its offer of the content and that
// the TARGETS `checker` reads list the content's kinds.
void wait_for_clipboard(ClipboardPort* serving, X11Clipboard& checker, const ClipboardContent& content);

}  // namespace talvex
