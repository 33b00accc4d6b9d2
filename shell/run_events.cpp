/*
 * Keeps the loop running when the last window closes, and answers a second launch from a detached
 * thread so the caller never waits.
 */
#include "shell/run_events.h"

#include <chrono>
#include <thread>

#include "core/log/applog.h"
#include "core/runtime/thread.h"

namespace talvex {

RunEventHandler make_run_event_handler(std::function<void(ShellApp&)> at_exit) {
  return [at_exit = std::move(at_exit)](ShellApp& app, RunEvent& ev) {
    switch (ev.kind) {
      case RunEvent::Kind::ExitRequested:
        // Tests presence, not value: exit(0) carries a code and goes through, while nullopt stops
        // here.
        if (!ev.exit_code) ev.prevent_exit();
        break;
      case RunEvent::Kind::Exit:
        // run() has already destroyed the windows, so no page receives events now.
        if (at_exit) at_exit(app);
        break;
      default:
        break;
    }
  };
}

void show_main_window_later(ShellApp& app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // resumes after a signal
  app.open_window("main");
}

void on_second_instance(ShellApp& app, std::vector<std::string>, std::string) {
  log_line(kLogSecondLaunch);
  ShellApp* handle = &app;  // the shell outlives every thread that shows its window
  spawn_thread("", [handle] { show_main_window_later(*handle); }).detach();
}

}  // namespace talvex
