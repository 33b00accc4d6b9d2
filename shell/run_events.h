#pragma once
// How the program answers the shell: it stays in the tray when its window closes, tidies up once at
// the final exit, and brings its window forward when it is launched a second time.
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace talvex {

// An exit request without a code (the last window closed) is prevented; one with a code goes ahead;
// at the final exit at_exit runs once (writing the error counts, handing over the clipboard).
RunEventHandler make_run_event_handler(std::function<void(ShellApp&)> at_exit);

// Logs "talvex: second launch: showing the window" and shows the window from a short thread of its
// own; the arguments and folder of the second launch are not used.
void on_second_instance(ShellApp& app, std::vector<std::string> args, std::string cwd);

// Thread body: after 150 ms, open the window "main".
void show_main_window_later(ShellApp& app);

inline constexpr const char* kLogSecondLaunch = "talvex: second launch: showing the window";

}  // namespace talvex
