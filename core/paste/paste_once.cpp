#include "core/paste/paste_once.h"

#include "core/log/applog.h"
#include "core/paste/paste_flags.h"
#include "core/paste/window_classes.h"
#include "core/runtime/utf8.h"

namespace talvex {

PasteError clipboard_error(const Error& e) { return {kPasteClipboardCode, "clipboard: " + e.full()}; }

std::string_view paste_keys_name(PasteKeys k) {
  switch (k) {
    case PasteKeys::CtrlV: return "CtrlV";
    case PasteKeys::CtrlShiftV: return "CtrlShiftV";
    case PasteKeys::ShiftInsert: return "ShiftInsert";
  }
  return "CtrlV";
}

PasteKeys choose_paste_keys(const std::vector<std::string>& window_names) {
  if (names_match_list(window_names, xterm_like_classes())) return PasteKeys::ShiftInsert;
  if (names_match_list(window_names, terminal_classes())) return PasteKeys::CtrlShiftV;
  return PasteKeys::CtrlV;
}

Chord chord_keys(PasteKeys k) {
  switch (k) {
    case PasteKeys::CtrlV: return {{SimKey::Control}, SimKey::V};
    case PasteKeys::CtrlShiftV: return {{SimKey::Control, SimKey::Shift}, SimKey::V};
    case PasteKeys::ShiftInsert: return {{SimKey::Shift}, SimKey::Insert};
  }
  return {{SimKey::Control}, SimKey::V};
}

namespace {

bool starts_without_joining_space(std::u32string_view chars) {
  char32_t first = chars.front();
  if (is_white_space(first)) return false;
  switch (first) {
    case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']': case U'}': case U'\u2026':
      return false;
    default:
      return true;
  }
}

bool ends_with_white_space(std::string_view text) {
  std::u32string chars = utf8_decode(text);
  return !chars.empty() && is_white_space(chars.back());
}

// Presses the chord; the first failing step gives the failure text.
Result<void> send_chord(InputSimulatorPort* sim, const Chord& chord) {
  if (!sim) return fail("unavailable");
  for (SimKey m : chord.modifiers) {
    // A modifier that did not go down must not be released, and the key is not clicked.
    if (auto r = sim->press(m); !r) return r;
  }
  Result<void> clicked = sim->click(chord.key);
  for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) {
    if (auto r = sim->release(*it); !r) return r;
  }
  return clicked;
}

}  // namespace

bool wants_leading_space(std::string_view text, std::optional<std::uint32_t> active_window, const PasteContext& ctx,
                         bool user_acted, Instant now) {
  if (text.empty()) return false;
  if (!active_window || ctx.window != active_window) return false;
  if (user_acted) return false;
  if (!ctx.pasted_at) return false;
  auto elapsed = now >= *ctx.pasted_at ? now - *ctx.pasted_at : Instant::duration::zero();
  if (elapsed > kLeadingSpaceWindow) return false;
  if (ctx.ended_with_space) return false;
  return starts_without_joining_space(utf8_decode(text));
}

PasteOutcome paste_once(ClipboardPort* clipboard, InputSimulatorPort* simulator, std::string_view text,
                        std::shared_ptr<const ClipboardContent>& held, PasteContext& ctx, PasteEnv& env) {
  if (!clipboard) return std::unexpected(PasteError{kPasteClipboardCode, std::string(kClipboardUnavailable)});

  // Only the kinds the owner offers are saved, so only those are put back; whatever cannot be read
  // is simply not put back. An empty text is still a text; an empty file list or HTML is nothing.
  ClipboardContent saved = clipboard->read_offered();
  if (saved.files && saved.files->empty()) saved.files.reset();
  if (saved.html && saved.html->empty()) saved.html.reset();

  std::optional<std::uint32_t> window = env.active_window();
  bool user_acted = user_acted_flag().load();
  Instant now = env.clock.now();

  std::string pasted = wants_leading_space(text, window, ctx, user_acted, now) ? " " + std::string(text)
                                                                              : std::string(text);

  PasteKeys keys = choose_paste_keys(env.focused_window_names());
  // Offered shared, so the clipboard can tell later whether this very offer is still the one it makes.
  auto offer = std::make_shared<const ClipboardContent>(ClipboardContent{pasted, {}, {}, {}});
  if (keys == PasteKeys::ShiftInsert) (void)clipboard->set(*offer, Selection::Primary, false);
  if (auto r = clipboard->set(offer, Selection::Clipboard, false); !r) return std::unexpected(clipboard_error(r.error()));
  held = std::move(offer);

  env.clock.sleep_for(kBeforeChord);
  simulating_flag().store(true);
  log_line("talvex: paste chord " + std::string(paste_keys_name(keys)));
  Result<void> keyed = send_chord(simulator, chord_keys(keys));
  env.clock.sleep_for(kAfterChord);
  simulating_flag().store(false);

  if (keyed) {
    user_acted_flag().store(false);
    Instant done = env.clock.now();
    if (window && !pasted.empty())
      ctx = PasteContext{window, done, ends_with_white_space(pasted)};
    else
      ctx = PasteContext{};
  }

  env.clock.sleep_for(kBeforeRestore);
  if (!keyed) return std::unexpected(PasteError{kPasteInputCode, "input simulation: " + keyed.error().full()});
  if (saved.empty()) return {};

  // The put-back claims the clipboard as of a moment before the check below: a copy the user makes
  // after the check is newer than that claim, and the server keeps the copy.
  auto since = clipboard->server_time();
  if (!since) return std::unexpected(clipboard_error(since.error()));
  // Someone else copied meanwhile: their content wins.
  const std::string kinds = clipboard_kinds(saved);
  auto now_text = clipboard->get_text();
  if (now_text && *now_text != pasted) return {};
  // A read can fail while the pasted text is still ours (a busy display server); only our own offer
  // of it lets the put-back go ahead then. Otherwise the saved content is dropped, and said so.
  if (!now_text && !clipboard->owns_clipboard_with(*held)) {
    log_line("talvex: clipboard not restored (" + kinds + "): " + now_text.error().full());
    return {};
  }

  // Hold the very content of the offer: the exit hand-off knows the offer by it, and hands on only
  // what is really offered (not the text beside a file list or an image). The kinds are moved, not
  // copied, and the offer shares them with what is held: a large copied text is kept once.
  auto offer_back = std::make_shared<const ClipboardContent>(choose_offer(std::move(saved)));
  auto restored = restore_clipboard(offer_back, *clipboard, *since);
  if (!restored) return std::unexpected(clipboard_error(restored.error()));
  if (!*restored) return {};
  log_line("talvex: clipboard restored (" + kinds + ")");
  held = std::move(offer_back);
  return {};
}

}  // namespace talvex
