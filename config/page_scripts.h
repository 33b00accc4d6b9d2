#pragma once
// The scripts the shell adds to every page it loads, and the names that tie them to the shell's
// native side.
#include <string>
#include <vector>

namespace talvex {

// The page posts {cmd, args} as JSON text to this reply-capable message handler and gets back an
// envelope {"ok": value} or {"err": value}.
inline constexpr const char* kBridgeHandler = "talvex";
// The page function the shell calls, with the arguments event (name) and payload (JSON text), to
// deliver an event.
inline constexpr const char* kBridgeEventFunction = "__talvexEvent";
// The global object that carries invoke(cmd, args) and listen(event, handler).
inline constexpr const char* kBridgeGlobal = "talvex";

// The bridge, then the start-at-login and updater page APIs, in the order they are added.
std::vector<std::string> shell_page_scripts();

}  // namespace talvex
