#pragma once
// Our web-view application shell on GTK 3 and WebKitGTK: the main loop, the window "main" with the
// embedded page, the command bridge, events to the page, run events and the exit path, a single
// running instance over the session bus, and the handle through which the rest of the program reaches
// all of it from any thread.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "core/runtime/app_handle.h"
#include "shell/command_bridge.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;

namespace talvex {

class Page;

struct RunEvent {
  enum class Kind {
    Ready,          // the loop runs and the setup is done
    ExitRequested,  // code absent: the last window closed
    Exit,           // the loop has ended; the process ends next
  };
  Kind kind = Kind::Ready;
  std::optional<int> exit_code;

  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

using RunEventHandler = std::function<void(ShellApp&, RunEvent&)>;
using SecondInstanceHandler = std::function<void(ShellApp&, std::vector<std::string> args, std::string cwd)>;

struct ShellSpec {
  AppContext context;
  std::shared_ptr<CommandDispatcher> dispatcher;
  RunEventHandler on_run_event;
  SecondInstanceHandler on_second_instance;
  // Runs once on the main thread after the shell is built, before the loop handles anything else.
  std::function<void(ShellApp&)> setup;
  // The title of a window being created (the interface text in the current language).
  std::function<std::string()> window_title;
  // What AppHandle::refresh_tray does (recompute the tray and emit "status"); none: nothing.
  std::function<void(ShellApp&)> refresh_tray;
  // Main thread, after a window and its page are gone (its page can send nothing more).
  std::function<void(ShellApp&, const std::string& label)> on_window_destroyed;
  // Off for tests that start several shells on one bus.
  bool single_instance = true;
  // The page module to open; empty: the one next to the executable (see page_module.h).
  std::string page_module;
};

// The shell as the program sees it. Methods are callable from any thread unless they say otherwise.
class ShellApp : public AppHandle {
 public:
  explicit ShellApp(ShellSpec spec);
  ~ShellApp() override;
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // AppHandle
  void post_main(std::function<void()> fn) override;
  void emit(std::string_view event, std::string payload_json) override;
  void show_window() override;
  void refresh_tray() override;
  void exit(int code) override;

  // Reveals the window, or starts the thread talvex-window that creates it; never waits.
  void open_window(const std::string& label);
  // Creates the window (or reveals the existing one) and returns once it exists; from any thread.
  void create_main_window(const std::string& label);
  bool has_window(const std::string& label) const;
  void set_window_title(const std::string& label, std::string title);

  const AppContext& context() const { return spec_.context; }

  // Main thread.
  int run();  // returns the exit code
  GtkWidget* window(const std::string& label) const;
  Page* page(const std::string& label) const;
  void request_exit(std::optional<int> code);
  void second_instance(std::vector<std::string> args, std::string cwd);

 private:
  friend class Page;
  void build_window(const std::string& label);
  void on_window_destroyed(const std::string& label);
  void run_event(RunEvent& ev);

  ShellSpec spec_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;  // the loop has ended; closing windows asks nothing more
  std::atomic<bool> creating_{false};
  struct Window {
    GtkWidget* gtk = nullptr;
    std::shared_ptr<Page> page;
  };
  std::map<std::string, Window> windows_;  // main thread only
  mutable std::mutex live_mu_;
  std::map<std::string, std::shared_ptr<Page>> live_;  // the pages, for emit() from any thread
};

// Whether the calling thread is the one that runs the shell's loop.
bool on_main_thread();

// The window's centre in physical pixels and the monitors' rectangles: off screen when no monitor
// holds the centre (left and top edges inclusive, right and bottom exclusive).
struct ScreenRect {
  int x = 0, y = 0;
  int width = 0, height = 0;
};
bool window_off_screen(const ScreenRect& window, const std::vector<ScreenRect>& monitors);

// The whole shell for the process entry: a second launch hands its arguments to the running
// instance and ends this process with status 0; otherwise builds the shell, runs the setup and the
// loop, and returns the exit code.
int run_shell(ShellSpec spec, int argc, char** argv);

}  // namespace talvex
