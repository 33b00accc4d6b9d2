/*
 * Turns a failure into a PanicInfo, hands it to one process-wide hook and then ends the thread or
 * the process. panic() throws on a thread flagged as a worker and otherwise runs the hook and
 * exits; fatal() and the terminate handler take the exit path whatever the flag says. The hook is
 * shared under a mutex, while names and the worker flag are per thread and need no lock.
 */
#include "core/runtime/panic.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/runtime/stack_trace.h"

namespace talvex {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
PanicHook& hook_slot() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

thread_local std::string t_name;
// Kept apart from t_name so that a thread given an empty name does not count as unnamed.
thread_local bool t_named = false;
thread_local bool t_worker = false;
// Initial-exec TLS of the executable: safe to read in a signal handler.
thread_local char t_raw_name[256];

PanicInfo make_info(std::string message, const std::source_location& where) {
  // Skips make_info itself and panic()/fatal().
  return PanicInfo{std::move(message), current_thread_name(), where.file_name(), where.line(), where.column(),
                   capture_stack(1)};
}

[[noreturn]] void on_terminate() {
  std::string msg = "terminate called";
  // An uncaught exception reaches here without unwinding, so the stack still shows the throw.
  std::vector<std::uintptr_t> stack = capture_stack(0);
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const Panic& p) {
      // The Panic already carries the place and stack of its panic() call, so the stack taken
      // above is dropped.
      run_panic_hook(p.info());
      _exit(kPanicExitCode);
    } catch (...) {
      msg = exception_message(ex);
    }
  }
  run_panic_hook(PanicInfo{msg, current_thread_name(), "", 0, 0, std::move(stack)});
  _exit(kPanicExitCode);
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook old = std::move(hook_slot());
  // An empty hook restores the default, so the slot never holds a function that cannot be called.
  hook_slot() = hook ? std::move(hook) : PanicHook(default_panic_hook);
  return old;
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    // Copied out so the hook runs unlocked: one that calls set_panic_hook would otherwise deadlock
    // on this mutex.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    hook(info);
  } catch (...) {
    // A hook that fails must not turn one failure into another.
  }
}

void default_panic_hook(const PanicInfo& info) {
  std::string text = "thread '" + info.thread + "' panicked";
  if (!info.file.empty()) text += " at " + info.file + ":" + std::to_string(info.line);
  text += ":\n" + info.message + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void panic(std::string message, std::source_location where) {
  PanicInfo info = make_info(std::move(message), where);
  // The hook does not run here; the exception takes the info to its catcher.
  if (t_worker) throw Panic(std::move(info));
  run_panic_hook(info);
  _exit(kPanicExitCode);
}

void fatal(std::string message, std::source_location where) {
  run_panic_hook(make_info(std::move(message), where));
  _exit(kPanicExitCode);
}

void install_process_guards() {
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
  if (!t_named) set_current_thread_name("main");
}

std::string exception_message(std::exception_ptr ex) {
  if (!ex) return kNonStringPayload;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null gets the fallback
    // text.
    return s ? s : kNonStringPayload;
  } catch (...) {
  }
  return kNonStringPayload;
}

const char* current_thread_name_raw() { return t_raw_name; }

std::string current_thread_name() { return t_named ? t_name : std::string("<unnamed>"); }
void set_current_thread_name(std::string name) {
  // A 300-byte name leaves 255 bytes and the terminator here, while t_name keeps all 300.
  const std::size_t n = std::min(name.size(), sizeof t_raw_name - 1);
  name.copy(t_raw_name, n);
  t_raw_name[n] = '\0';
  t_name = std::move(name);
  t_named = true;
}
bool in_worker_thread() { return t_worker; }
void set_in_worker_thread(bool v) { t_worker = v; }

}  // namespace talvex
