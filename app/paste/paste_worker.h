#pragma once
// The paste worker: the long-lived thread "talvex-paste" that owns the program's one clipboard object
// and one input simulator, pastes dictated text into the focused application and, at exit, hands what
// it still offers on the clipboard to a holder process.
//
// Wiring for start-up: `auto tx = spawn_paste_thread(); register_paste_sender(tx);` then hand `tx` to
// the dictation thread, which calls `paste_text(tx, text)`. The exit path and the update restart
// call `request_clipboard_handoff()`. The hot-key matcher reads `simulating_flag()` and sets
// `user_acted_flag()` (core/paste/paste_flags.h).
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/paste/paste_once.h"
#include "core/runtime/channel.h"

namespace talvex {

struct PasteRequest {
  struct Paste {
    std::string text;
    ReplySender<PasteOutcome> reply;
  };
  struct HandOff {
    ReplySender<std::monostate> reply;
    std::optional<std::filesystem::path> program;  // the holder to start; the program's own file when none
  };
  std::variant<Paste, HandOff> body;
};
using PasteSender = Sender<PasteRequest>;

// Starts "talvex-paste"; a thread that cannot be started ends start-up ("spawn paste thread").
PasteSender spawn_paste_thread();
// Keeps a clone for the hand-off at exit. Only the first call stores.
void register_paste_sender(const PasteSender& sender);
// Pastes and waits for the worker's answer, however long the paste takes.
PasteOutcome paste_text(const PasteSender& sender, std::string text);
// Asks the worker to hand the clipboard to a holder process and waits at most 3 s, logging when the
// wait runs out first. Returns at once before a sender was registered. An update's restart names the
// installed program as the holder.
void request_clipboard_handoff(std::optional<std::filesystem::path> program = std::nullopt);

// The thread body: serves requests in arrival order until every sender is gone.
void paste_worker(Receiver<PasteRequest> requests);

inline constexpr auto kHandOffWait = std::chrono::seconds(3);
// Logged when that wait ends before the worker has handed the clipboard over.
inline constexpr const char* kLogHandOffUnfinished = "talvex: clipboard hand-off did not finish before exit";

}  // namespace talvex
