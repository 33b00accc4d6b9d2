#pragma once
// One paste: save the clipboard, put the text on it, press the chord that suits the focused window,
// and put the saved content back when the clipboard still holds exactly the pasted text. Runs only on
// the paste worker's thread; the X11 side comes in through the ports below.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paste/clipboard_content.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex {

struct PasteError {
  const char* code;  // an error kind: "paste:clipboard" or "paste:input"
  std::string msg;
  bool operator==(const PasteError& o) const { return std::string_view(code) == o.code && msg == o.msg; }
};
using PasteOutcome = std::expected<void, PasteError>;

inline constexpr const char* kPasteClipboardCode = "paste:clipboard";
inline constexpr const char* kPasteInputCode = "paste:input";
inline constexpr std::string_view kClipboardUnavailable = "clipboard: unavailable";
inline constexpr std::string_view kInputUnavailable = "input simulation: unavailable";
inline constexpr std::string_view kPasteThreadGone = "input simulation: paste thread gone";

// "paste:clipboard" / "clipboard: {error}".
PasteError clipboard_error(const Error& e);

enum class PasteKeys { CtrlV, CtrlShiftV, ShiftInsert };
// The variant's name, as the log line "talvex: paste chord {}" shows it.
std::string_view paste_keys_name(PasteKeys k);
// ShiftInsert for xterm-like classes, CtrlShiftV for other terminals, CtrlV otherwise.
PasteKeys choose_paste_keys(const std::vector<std::string>& window_names);

// The keys a chord uses. Modifiers are pressed in the order given and released in reverse.
enum class SimKey { Control, Shift, V, Insert };
struct Chord {
  std::vector<SimKey> modifiers;
  SimKey key;
};
Chord chord_keys(PasteKeys k);

// The input simulator (XTEST). Error texts end up in "input simulation: {}".
class InputSimulatorPort {
 public:
  virtual ~InputSimulatorPort() = default;
  virtual Result<void> press(SimKey k) = 0;
  virtual Result<void> release(SimKey k) = 0;
  virtual Result<void> click(SimKey k) = 0;  // press and release in one call
};

// Memory of the leading-space rule: the last successful paste.
struct PasteContext {
  std::optional<std::uint32_t> window;
  std::optional<Instant> pasted_at;
  bool ended_with_space = false;
  bool operator==(const PasteContext&) const = default;
};

inline constexpr auto kLeadingSpaceWindow = std::chrono::seconds(300);

// Whether the text is pasted with one leading space: a non-empty text into the same window as the
// last paste, no key or click of the user since, within 300 s, the last text did not end in white
// space and this one starts with neither white space nor closing punctuation.
bool wants_leading_space(std::string_view text, std::optional<std::uint32_t> active_window, const PasteContext& ctx,
                         bool user_acted, Instant now);

// What the worker needs of the desktop beside the clipboard and the simulator.
struct PasteEnv {
  std::function<std::optional<std::uint32_t>()> active_window;
  std::function<std::vector<std::string>()> focused_window_names;
  Clock& clock;
};

// Pauses around the chord: before it (the new offer settles), after it (the target reads the
// selection) and before the clipboard is put back.
inline constexpr auto kBeforeChord = std::chrono::milliseconds(40);
inline constexpr auto kAfterChord = std::chrono::milliseconds(80);
inline constexpr auto kBeforeRestore = std::chrono::milliseconds(520);

// One paste. `held` is what this process's clipboard object offers (null: nothing), shared with the
// offer where the clipboard can; `ctx` the leading-space memory; both change in place. A null
// clipboard or simulator means the worker could not create one.
PasteOutcome paste_once(ClipboardPort* clipboard, InputSimulatorPort* simulator, std::string_view text,
                        std::shared_ptr<const ClipboardContent>& held, PasteContext& ctx, PasteEnv& env);

}  // namespace talvex
