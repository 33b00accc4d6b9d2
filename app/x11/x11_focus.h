#pragma once
// Questions about the window that has the keyboard focus. Each call opens its own connection to the
// default display and closes it before returning; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

// The active window: the root's _NET_ACTIVE_WINDOW, else the input focus. None for no display, no
// window, PointerRoot or the root window.
std::optional<std::uint32_t> active_window();

// The names in WM_CLASS of the focused window (instance, then class), looked up on the active window
// and then the input focus, each walked up through at most 16 windows. Empty when none is found.
std::vector<std::string> focused_window_names();

// The accessibility bus address published on the root window as AT_SPI_BUS, when it is non-empty
// valid UTF-8.
std::optional<std::string> at_spi_bus_address_from_root();

}  // namespace talvex
