#include "core/runtime/thread.h"

#include "core/runtime/signal_stack.h"
#include "core/runtime/stack_trace.h"

namespace talvex {

std::string kernel_thread_name(const std::string& full) { return full.substr(0, 15); }

namespace detail {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) {
    set_current_thread_name(start->name);
    pthread_setname_np(pthread_self(), kernel_thread_name(start->name).c_str());
  }
  set_in_worker_thread(true);
  const SignalStack signal_stack;
  try {
    start->body();
  } catch (const Panic& p) {
    *start->panicked = p.info();
  } catch (...) {
    // Caught here, the throw's own frames are gone: the stack shows where it ended the thread.
    *start->panicked =
        PanicInfo{exception_message(std::current_exception()), current_thread_name(), "", 0, 0, capture_stack(0)};
  }
  // The hook runs after the catch so the body's locals are gone first.
  if (*start->panicked) run_panic_hook(**start->panicked);
  return nullptr;
}

}  // namespace

bool start_pthread(std::unique_ptr<ThreadStart> start, std::size_t stack_size, pthread_t* out) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  ThreadStart* raw = start.release();
  int rc = pthread_create(out, &attr, thread_main, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete raw;
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace talvex
