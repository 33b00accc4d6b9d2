#pragma once
// On X11 a selection lives only as long as the process that offers it. At exit the paste worker hands
// what it still offers to a holder: a second copy of the program started as `--hold-clipboard`, which
// reads the content from standard input, takes the CLIPBOARD as of the moment our offer took it (so
// that a copy made since wins), answers "held" and keeps the content until another application takes
// the clipboard.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paste/clipboard_content.h"
#include "core/runtime/channel.h"

namespace talvex {

class X11Clipboard;

inline constexpr const char* kHoldClipboardArg = "--hold-clipboard";
inline constexpr auto kHolderReplyWait = std::chrono::seconds(2);

// The holder's answer, one line: "held" once it owns CLIPBOARD with its offer, else "not held: " and
// why. Broken input is answered with nothing.
inline constexpr std::string_view kHolderHeld = "held";
inline constexpr std::string_view kHolderNotHeld = "not held: ";
inline constexpr const char* kHolderNothingToHold = "nothing to hold";
inline constexpr const char* kHolderTakenSince = "the clipboard changed since it was handed over";
inline constexpr const char* kHolderNotShown = "its offer did not show on the clipboard";

// Followed by the holder's process id and ")".
inline constexpr const char* kLogHandedToHelper = "talvex: clipboard handed to the helper (pid ";
inline constexpr const char* kLogHelperDidNotConfirm = "talvex: clipboard helper did not confirm";
inline constexpr const char* kLogHelperDidNotStart = "talvex: clipboard helper did not start: ";
inline constexpr const char* kLogOwnershipUnknown =
    "talvex: clipboard hand-off: could not tell whether the clipboard is still ours: ";

// Application side, on the paste worker's thread. Every outcome is logged. The holder is program when
// given (an update's restart names the installed program), else the program's own file.
void hand_clipboard_to_helper(ClipboardPort& clipboard, const ClipboardContent& content,
                              const std::optional<std::filesystem::path>& program = std::nullopt);
// Reads one line from the holder's standard output and sends it; owns and closes fd.
void read_helper_reply(int fd, Sender<std::string> reply);

// The holder process's whole work; its result is the process's exit status.
int run_clipboard_holder();
// The holder's serving thread: offers the content through `serving` from the content's own buffers,
// so a large text is held once however many threads look at it, claimed as of `since` when given
// (refused when anyone took CLIPBOARD after that moment), else as of now. Tells `claimed` whether the
// offer took the selection, then, when it did, returns once it is replaced.
void hold_clipboard_thread(std::shared_ptr<const ClipboardContent> content, ClipboardPort& serving,
                           std::optional<SelectionTime> since, const std::function<void(Result<bool>)>& claimed);
// Up to 40 checks, 50 ms apart, that `serving` owns CLIPBOARD with its offer of the content and that
// the TARGETS `checker` reads (when there is one) list the content's kinds. Fails at once when the
// offer was replaced.
Result<void> wait_for_clipboard(ClipboardPort& serving, X11Clipboard* checker, const ClipboardContent& content);

}  // namespace talvex
