#pragma once
// Process-wide failure handling. A panic on a worker thread started by spawn_thread ends that thread
// after the panic hook ran; anywhere else (the main thread, std::terminate, a thread that cannot be
// started) it ends the process with status 101 after the hook.
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace talvex {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  std::string message;
  std::string thread;  // full thread name, "main" or "<unnamed>"
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::vector<std::uintptr_t> stack;  // taken where the failure happened (or was caught)
};

// The message of a failure that carries no text.
inline constexpr const char* kNonStringPayload = "non-string panic payload";
// The failure's message from an exception in flight: what() or a thrown text, else kNonStringPayload.
std::string exception_message(std::exception_ptr ex);

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook; returns the one installed before, so a new hook can chain to it.
PanicHook set_panic_hook(PanicHook hook);
void run_panic_hook(const PanicInfo& info);
// The standard hook: "thread '{name}' panicked at {file}:{line}:\n{message}" on standard error.
void default_panic_hook(const PanicInfo& info);

// Thrown through a worker thread's body by panic(); caught by the thread's wrapper.
class Panic : public std::exception {
 public:
  explicit Panic(PanicInfo info) : info_(std::move(info)) {}
  const char* what() const noexcept override { return info_.message.c_str(); }
  const PanicInfo& info() const { return info_; }

 private:
  PanicInfo info_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
// Runs the hook and ends the process with status 101, whatever thread calls it.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

// SIGPIPE ignored (a write to a closed pipe fails instead of killing the process) and std::terminate
// routed through the panic hook. Called once at start.
void install_process_guards();

// Name of the calling thread as given to spawn_thread; "main" on the thread that called
// install_process_guards; "<unnamed>" elsewhere.
std::string current_thread_name();
void set_current_thread_name(std::string name);
// The same name as a C string in a fixed per-thread buffer (cut to 255 bytes), readable from a signal
// handler; empty for an unnamed thread.
const char* current_thread_name_raw();
bool in_worker_thread();
void set_in_worker_thread(bool v);

}  // namespace talvex
