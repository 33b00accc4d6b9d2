/*
 * Finds a page command by name, runs it at once on the caller's thread or as a pool task, and
 * turns its outcome into a resolve or a reject. Calls enter at CommandRuntime::dispatch_command,
 * which lends the runtime's members to the command through a CommandContext. TaskPool adds threads
 * as tasks arrive and passes a task's exception to the panic hook. PendingPurges uses generation
 * numbers to decide whether a delayed purge may still go ahead. Tasks point back into the runtime,
 * so the pool has to stop before the other members are destroyed.
 */
#include "app/commands/command_table.h"

#include <cxxabi.h>

#include <array>

#include "core/log/applog.h"
#include "core/runtime/stack_trace.h"
#include "core/runtime/throw_site.h"
#include "core/runtime/thread.h"

namespace talvex {
namespace {

// Found by exact, case-sensitive name only.
constexpr std::array<CommandSpec, 35> kCommands{{
    {"get_status", false, cmd_get_status},
    {"set_engine", false, cmd_set_engine},
    {"set_language", false, cmd_set_language},
    {"set_sound_set", false, cmd_set_sound_set},
    {"set_text_size", false, cmd_set_text_size},
    {"set_history_days", false, cmd_set_history_days},
    {"set_diag_auto", false, cmd_set_diag_auto},
    {"set_autostart", false, cmd_set_autostart},
    {"hotkey_capture", false, cmd_hotkey_capture},
    {"hotkey_cancel", false, cmd_hotkey_cancel},
    {"hotkey_set", false, cmd_hotkey_set},
    {"hotkey_reset", false, cmd_hotkey_reset},
    {"open_window", false, cmd_open_window},
    {"open_account", false, cmd_open_account},
    {"mac_open", false, cmd_mac_open},
    {"open_mic_settings", false, cmd_open_mic_settings},
    {"update_install", false, cmd_update_install},
    {"start_download", false, cmd_start_download},
    {"history_list", false, cmd_history_list},
    {"history_delete", false, cmd_history_delete},
    {"history_undo", false, cmd_history_undo},
    {"history_delete_all", false, cmd_history_delete_all},
    {"history_copy", false, cmd_history_copy},
    {"history_play", false, cmd_history_play},
    {"history_retry", false, cmd_history_retry},
    {"problem_send", false, cmd_problem_send},
    {"problem_close", false, cmd_problem_close},
    {"account_send_code", true, cmd_account_task},
    {"account_verify", true, cmd_account_task},
    {"account_google_start", true, cmd_account_task},
    {"account_google_replace", true, cmd_account_task},
    {"account_google_cancel", false, cmd_account_google_cancel},
    {"account_refresh", true, cmd_account_task},
    {"account_sign_out", true, cmd_account_task},
    {"account_unlink", true, cmd_account_task},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// The result points into the static table, so a queued task can hold it without owning anything.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

void answer(const CommandReply& reply, CommandOutcome outcome) {
  if (outcome)
    reply.resolve(std::move(*outcome));
  else
    reply.reject(std::move(outcome.error()));
}

std::uint64_t PendingPurges::begin(const std::string& id) {
  std::lock_guard lock(mu_);
  // One counter serves all ids, so generations do not repeat between deletes. Deleting "a" twice
  // gives 1, then 2 in its place: claim("a", 1) now fails, and claim("a", 2) succeeds once.
  const std::uint64_t gen = ++next_;
  live_[id] = gen;
  return gen;
}

bool PendingPurges::claim(const std::string& id, std::uint64_t gen) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end() || it->second != gen) return false;
  live_.erase(it);
  return true;
}

void PendingPurges::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  // Drops whichever generation is live, so a purge still waiting fails its claim; an unknown id
  // changes nothing.
  live_.erase(id);
}

bool start_worker(std::string_view, std::function<void()> body) {
  return try_spawn_thread("", std::move(body)).has_value();  // the handle detaches when dropped
}

bool start_command_worker(CommandContext& ctx, std::string_view what, std::function<void()> body) {
  if (ctx.start_worker(what, std::move(body))) return true;
  log_line("talvex: " + std::string(what) + ": failed to spawn thread");
  return false;
}

PanicInfo caught_fault() {
  // The throw's stack first: looking inside the exception below throws it once more.
  std::vector<std::uintptr_t> stack = last_throw_stack(abi::__cxa_current_exception_type());
  const std::exception_ptr fault = std::current_exception();
  try {
    // Rethrown only to learn its type: a Panic already carries its own record, anything else is
    // described below.
    if (fault) std::rethrow_exception(fault);
  } catch (const Panic& panic) {
    return panic.info();
  } catch (...) {
  }
  // Without a stack kept from the throw, the handler's own stack stands in.
  if (stack.empty()) stack = capture_stack(0);
  return PanicInfo{exception_message(fault), current_thread_name(), "", 0, 0, std::move(stack)};
}

// Shared by the pool and each thread's closure, so the lock lives until the last of them lets go.
// mu guards the queue, the counts and stopping.
struct TaskPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 4;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      // A notified thread still counts as idle until it has the lock back, which is why submit
      // compares idle with the queue length and not with zero.
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) break;
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      // A task that throws is recorded like any fault and the thread goes on serving: a thread
      // ended this way would keep its slot and leave queued tasks without a thread.
      std::optional<PanicInfo> fault;
      try {
        task();
      } catch (...) {
        fault = caught_fault();
      }
      if (fault) run_panic_hook(*fault);
      task = nullptr;  // the call's reply goes with it, outside the lock
      lock.lock();
    }
    --threads;
    // The destructor waits on the same variable as idle threads, so a single wake could reach the
    // wrong one.
    cv.notify_all();
  }
};

TaskPool::TaskPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  // With a limit of zero, submit would queue tasks that no thread ever runs.
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

TaskPool::~TaskPool() {
  // Declared outside the locked block, so unstarted tasks and their captures are destroyed after
  // the lock is released.
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
    // Blocks until running tasks end, so the pool must not be destroyed from one of its own tasks.
    state_->cv.wait(lock, [&] { return state_->threads == 0; });
  }
}

bool TaskPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return false;
  // Another thread when every running one is busy with earlier tasks.
  if (state_->idle <= state_->queue.size() && state_->threads < state_->max_threads) {
    // With one idle thread and an empty queue, 1 <= 0 is false and the task is only queued. A
    // second submit before that thread wakes sees 1 <= 1 and starts another.
    auto st = state_;
    auto handle = try_spawn_thread("talvex-task", [st] { st->run(); });
    if (handle) {
      // Counted here under the lock, not by the new thread, so the limit and the destructor's wait
      // include it before it first runs.
      ++state_->threads;
    } else {
      log_line("talvex: command task: " + handle.error().message);
      // If other threads run, the task is queued for them despite the failed start.
      if (state_->threads == 0) return false;
    }
  }
  state_->queue.push_back(std::move(task));
  state_->cv.notify_one();
  return true;
}

// The clock is kept by reference: options.clock must not be null and must outlive the runtime.
CommandRuntime::CommandRuntime(std::shared_ptr<Shared> shared, std::unique_ptr<CommandDesktop> desktop,
                               CommandServices services, CommandRuntimeOptions options)
    : shared_(std::move(shared)),
      desktop_(std::move(desktop)),
      services_(std::move(services)),
      clock_(*options.clock),
      start_worker_(std::move(options.start_worker)),
      pool_(options.task_threads) {}

CommandRuntime::~CommandRuntime() = default;

bool CommandRuntime::dispatch_command(AppHandle& app, const CommandCall& call, const CommandReply& reply) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  if (!spec->async) {
    CommandContext ctx{app, shared_, *desktop_, services_, purges_, clock_, start_worker_};
    answer(reply, spec->run(ctx, spec->name, call.args));
    return true;
  }
  // The task holds the call; its answer reaches the page whenever it ends, and is dropped by the
  // bridge when the window has gone meanwhile.
  auto task = [this, &app, spec, args = call.args, reply] {
    // Built on the pool thread from the runtime's members; args and reply are copies, since the
    // caller's may be gone by now.
    CommandContext ctx{app, shared_, *desktop_, services_, purges_, clock_, start_worker_};
    answer(reply, spec->run(ctx, spec->name, args));
  };
  // The task took its own copy of reply, so this one can still reject.
  if (!pool_.submit(std::move(task))) reply.reject(std::string(kWorkerFailed));
  return true;
}

}  // namespace talvex
