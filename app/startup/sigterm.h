#pragma once
// SIGTERM ends the application in order: the handler only writes a byte into a self-pipe, and the
// thread talvex-sigterm turns that byte into an exit request on a normal thread.
#include <optional>

#include "core/runtime/app_handle.h"

namespace talvex {

// Creates the close-on-exec pipe (write end non-blocking, so a burst of signals never blocks the
// handler) and installs the handler. The read end, or none when either step failed (SIGTERM then
// keeps its default action).
std::optional<int> install_sigterm_pipe();
void on_sigterm_signal(int signo);
// Body of talvex-sigterm: waits for the byte, logs, asks the application to exit with code 0.
void sigterm_watcher(AppHandle& app, int read_fd);

}  // namespace talvex
