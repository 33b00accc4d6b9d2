#pragma once
// What the application needs of its shell, so code below the shell never includes GTK: run work on
// the main thread, push an event to the page, show the window, refresh the tray, end the process.
#include <functional>
#include <string>
#include <string_view>

namespace talvex {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Runs fn on the main thread, later; callable from any thread.
  virtual void post_main(std::function<void()> fn) = 0;
  // Sends the event with its JSON payload text to the page (dropped when no page is shown).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Shows the window "main", creating it when it does not exist.
  virtual void show_window() = 0;
  // Recomputes the tray and the page's status from the shared state.
  virtual void refresh_tray() = 0;
  // Ends the event loop and the process with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace talvex
