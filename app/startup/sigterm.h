#pragma once
// SIGTERM (and SIGINT, Ctrl+C in a terminal) ends the application in order: the handler only writes
// a byte into a self-pipe, and the thread talvex-sigterm turns that byte into an exit request on a
// normal thread.
#include <optional>

#include "core/runtime/app_handle.h"

namespace talvex {

// Creates the close-on-exec pipe (write end non-blocking, so a burst of signals never blocks the
// handler) and installs the handler for SIGTERM and, unless it is ignored, SIGINT. The read end, or
// none when the pipe or the SIGTERM handler failed (both signals then keep their default action).
std::optional<int> install_sigterm_pipe();
// Writes one byte naming the signal ("t" for SIGTERM, "i" for SIGINT) into the pipe.
void on_sigterm_signal(int signo);
// Body of talvex-sigterm: waits for the byte, logs the signal it names, asks the application to exit
// with code 0.
void sigterm_watcher(AppHandle& app, int read_fd);

}  // namespace talvex
