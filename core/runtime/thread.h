#pragma once
// Named worker threads. The full name ("talvex-…") is kept for logs and reports; the kernel gets its
// first 15 bytes. The body runs inside a catch-all: a failure goes to the panic hook and ends only
// that thread, and join() then reports it.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <pthread.h>

#include "core/runtime/error.h"
#include "core/runtime/panic.h"

namespace talvex {

namespace detail {
struct ThreadStart {
  std::string name;
  std::function<void()> body;  // stores the result itself
  std::shared_ptr<std::optional<PanicInfo>> panicked;
};
// Creates the pthread; false when the system refuses.
bool start_pthread(std::unique_ptr<ThreadStart> start, std::size_t stack_size, pthread_t* out);
}  // namespace detail

template <class R>
class JoinHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  JoinHandle() = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  JoinHandle(JoinHandle&& o) noexcept { *this = std::move(o); }
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      thread_ = o.thread_;
      joinable_ = std::exchange(o.joinable_, false);
      result_ = std::move(o.result_);
      panicked_ = std::move(o.panicked_);
    }
    return *this;
  }
  // Dropping a handle detaches the thread.
  ~JoinHandle() { detach(); }

  bool joinable() const { return joinable_; }

  void detach() {
    if (joinable_) {
      pthread_detach(thread_);
      joinable_ = false;
    }
  }

  // The body's value, or the panic that ended it.
  std::expected<Value, PanicInfo> join() {
    if (!joinable_) return std::unexpected(PanicInfo{"thread already joined", "", "", 0, 0, {}});
    pthread_join(thread_, nullptr);
    joinable_ = false;
    if (*panicked_) return std::unexpected(**panicked_);
    return std::move(**result_);
  }

 private:
  template <class F>
  friend auto try_spawn_thread(std::string name, F&& body, std::size_t stack_size)
      -> Result<JoinHandle<std::invoke_result_t<F>>>;

  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<std::optional<Value>> result_;
  std::shared_ptr<std::optional<PanicInfo>> panicked_;
};

template <class F>
auto try_spawn_thread(std::string name, F&& body, std::size_t stack_size = 0)
    -> Result<JoinHandle<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  JoinHandle<R> handle;
  handle.result_ = std::make_shared<std::optional<typename JoinHandle<R>::Value>>();
  handle.panicked_ = std::make_shared<std::optional<PanicInfo>>();
  auto start = std::make_unique<detail::ThreadStart>();
  start->name = name;
  start->panicked = handle.panicked_;
  start->body = [result = handle.result_, fn = std::forward<F>(body)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      result->emplace();
    } else {
      result->emplace(fn());
    }
  };
  pthread_t tid;
  if (!detail::start_pthread(std::move(start), stack_size, &tid)) return fail("failed to spawn thread");
  handle.thread_ = tid;
  handle.joinable_ = true;
  return handle;
}

// As try_spawn_thread; a thread that cannot be started is fatal ("failed to spawn thread").
template <class F>
auto spawn_thread(std::string name, F&& body, std::size_t stack_size = 0) {
  auto h = try_spawn_thread(std::move(name), std::forward<F>(body), stack_size);
  if (!h) fatal(h.error().message);
  return std::move(*h);
}

// Kernel thread names hold 15 bytes.
std::string kernel_thread_name(const std::string& full);

}  // namespace talvex
