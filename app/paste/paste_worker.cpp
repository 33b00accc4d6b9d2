/*
 * Runs pasting on one thread that owns the clipboard and input connections, so requests are served
 * strictly one after another. Callers send a request with its own reply channel and wait:
 * paste_text without a limit, the hand-off at exit only for a set time. What a paste leaves on
 * offer stays in the worker until a hand-off takes it.
 */
#include "app/paste/paste_worker.h"

#include <memory>
#include <mutex>
#include <optional>

#include "app/paste/clipboard_holder.h"
#include "app/x11/x11_focus.h"
#include "app/x11/x11_selection.h"
#include "app/x11/x11_xtest.h"
#include "core/log/applog.h"
#include "core/runtime/clock.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"

namespace talvex {

namespace {

std::mutex g_sender_mu;
std::optional<PasteSender> g_paste_sender;  // written once at start-up

// Returns a copy, so the lock is released before the caller sends or waits.
std::optional<PasteSender> registered_sender() {
  std::lock_guard lock(g_sender_mu);
  return g_paste_sender;
}

}  // namespace

PasteSender spawn_paste_thread() {
  auto [tx, rx] = make_channel<PasteRequest>();
  auto shared_rx = std::make_shared<Receiver<PasteRequest>>(std::move(rx));
  auto handle = try_spawn_thread("talvex-paste", [shared_rx] { paste_worker(std::move(*shared_rx)); });
  if (!handle) fatal("spawn paste thread");
  handle->detach();
  return tx;
}

// The first registration wins; later ones are ignored.
void register_paste_sender(const PasteSender& sender) {
  std::lock_guard lock(g_sender_mu);
  if (!g_paste_sender) g_paste_sender = sender;
}

// Blocks until the worker answers. A request that cannot be sent and a reply channel dropped
// unanswered give the same error, so the caller need not tell them apart.
PasteOutcome paste_text(const PasteSender& sender, std::string text) {
  auto [reply_tx, reply_rx] = make_reply<PasteOutcome>();
  if (!sender.send(PasteRequest{PasteRequest::Paste{std::move(text), std::move(reply_tx)}}))
    return std::unexpected(PasteError{kPasteInputCode, std::string(kPasteThreadGone)});
  auto answer = reply_rx.recv();
  if (!answer) return std::unexpected(PasteError{kPasteInputCode, std::string(kPasteThreadGone)});
  return *answer;
}

void request_clipboard_handoff(std::optional<std::filesystem::path> program) {
  auto sender = registered_sender();
  if (!sender) return;
  auto [reply_tx, reply_rx] = make_reply<std::monostate>();
  if (!sender->send(PasteRequest{PasteRequest::HandOff{std::move(reply_tx), std::move(program)}})) return;
  // The process ends after this wait whatever the worker is doing: a hand-off that has not started
  // its holder by then never happens, so say that it may not have.
  if (auto reply = reply_rx.recv_timeout(kHandOffWait); !reply && reply.error() == RecvError::Timeout)
    log_line(kLogHandOffUnfinished);
}

// A connection that fails to open is logged and stays null, yet the loop still runs, so every
// request gets a reply instead of leaving its caller waiting.
void paste_worker(Receiver<PasteRequest> requests) {
  std::unique_ptr<X11Clipboard> clipboard;
  if (auto c = X11Clipboard::open()) {
    clipboard = std::move(*c);
  } else {
    log_line("clipboard unavailable: " + c.error().full());
  }
  std::unique_ptr<X11InputSimulator> simulator;
  if (auto s = X11InputSimulator::open()) {
    simulator = std::move(*s);
  } else {
    log_line("input simulation unavailable: " + s.error().full());
  }

  std::shared_ptr<const ClipboardContent> held;
  PasteContext ctx;
  PasteEnv env{active_window, focused_window_names, system_clock()};

  // Ends once receiving fails, as when no sender is left; the registered copy counts as one.
  while (auto request = requests.recv()) {
    if (auto* paste = std::get_if<PasteRequest::Paste>(&request->body)) {
      PasteOutcome outcome = paste_once(clipboard.get(), simulator.get(), paste->text, held, ctx, env);
      paste->reply.send(std::move(outcome));
    } else if (auto* handoff = std::get_if<PasteRequest::HandOff>(&request->body)) {
      // Taking the content out leaves held empty: a second hand-off with no paste in between
      // starts no holder but is still answered.
      std::shared_ptr<const ClipboardContent> content = std::exchange(held, nullptr);
      if (clipboard && content) hand_clipboard_to_helper(*clipboard, *content, handoff->program);
      handoff->reply.send(std::monostate{});
    }
  }
}

}  // namespace talvex
