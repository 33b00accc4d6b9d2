#pragma once
// The page follows the desktop's light or dark preference: the desktop settings portal's colour
// scheme, read at start and followed while the program runs, becomes the toolkit's dark-theme
// preference, which the web view reports to the page as prefers-color-scheme.
namespace talvex {

// Main thread, once. Without a portal the toolkit's own setting stays as it is.
void follow_desktop_color_scheme();

}  // namespace talvex
