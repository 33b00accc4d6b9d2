#pragma once
// The restart after an installed update: the process ends through the shell's ordinary exit path
// and then becomes the installed program (not the file the running process was started from, which
// the installation replaced).
#include <filesystem>
#include <optional>

#include "core/runtime/app_handle.h"

namespace talvex {

// Notes the program, asks the shell to exit with code 0, and waits for the process to end.
[[noreturn]] void restart_into(AppHandle& app, const std::filesystem::path& program);
// The program a restart asked for, if any; the process entry runs it once the shell has ended.
std::optional<std::filesystem::path> pending_restart();
// Marks every descriptor above the standard three close-on-exec, one at a time: the way of kernels
// without close_range's CLOSE_RANGE_CLOEXEC.
void mark_descriptors_close_on_exec_one_by_one();
// Replaces the process with the program, descriptors other than the standard three closed. Returns
// only when that fails.
void exec_restart(const std::filesystem::path& program);

}  // namespace talvex
