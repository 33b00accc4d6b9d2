#pragma once
// The page's commands: the table of every command by its exact name, the context a command runs
// with, and the runtime that answers calls: synchronous commands at once on the calling (main)
// thread, the account commands later from a small task pool of our own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/shared.h"
#include "core/history/entry.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"
#include "core/runtime/json.h"
#include "core/runtime/panic.h"
#include "shell/command_bridge.h"

namespace talvex {

// The desktop facilities the commands use, apart from the application handle.
class CommandDesktop {
 public:
  virtual ~CommandDesktop() = default;
  // Shows and focuses the window with this label, creating it when there is none.
  virtual void open_window(const std::string& label) = 0;
  // Retitles the window with this label; nothing when it does not exist.
  virtual void set_window_title(const std::string& label, const std::string& title) = 0;
  // Makes the start-at-login entry match `on` and logs the outcome; never fails to the caller.
  virtual void apply_autostart(bool on) = 0;
  // Hands the address to the desktop's browser; whether one starts is not looked at.
  virtual void open_uri(const std::string& uri) = 0;
  // Puts the text on CLIPBOARD as plain text and keeps offering it; the facility's error otherwise.
  virtual Result<void> copy_text(const std::string& text) = 0;
};

// The arguments of the account commands, decoded by the task before the operation runs.
struct AccountArgs {
  std::optional<std::string> email;
  std::optional<std::string> code;
  std::optional<std::string> replace;
  std::optional<std::string> device_id;
};
// Null on success, or the rejection value of the operation.
using AccountOp = std::function<std::expected<void, Json>(AppHandle&, const std::shared_ptr<Shared>&,
                                                          const AccountArgs&)>;

// Operations of other subsystems that commands start. Each owner plugs its function in here (see
// production_command_services); while a member is empty its command rejects the call and changes
// nothing.
struct CommandServices {
  // Starts the model download on its own thread; returns at once.
  std::function<void(AppHandle&, std::shared_ptr<Shared>)> start_model_download;
  // Starts installing the offered update; returns at once.
  std::function<void(AppHandle&, std::shared_ptr<Shared>)> start_update_install;
  // Body of the worker that recognises a saved dictation again (runs on a thread of its own).
  std::function<void(AppHandle&, std::shared_ptr<Shared>, Entry, std::vector<float>)> recognise_again;
  // Whether a contact e-mail is one a report can be answered at.
  std::function<bool(std::string_view)> check_contact_email;
  // Body of the worker that sends a problem report (email and text as typed).
  std::function<void(AppHandle&, std::shared_ptr<Shared>, std::string email, std::string text)> send_problem_report;
  // The account commands by name ("account_send_code", ...).
  std::map<std::string, AccountOp, std::less<>> account;
};

// The real functions of the subsystems that exist so far.
CommandServices production_command_services();

// Deletes of history entries still in their undo window: each delete gets a generation, and its
// purge removes files only while that generation is still the entry's, so an undo or a newer delete
// of the same id is never cut short.
class PendingPurges {
 public:
  std::uint64_t begin(const std::string& id);
  // True when gen is still the id's latest delete; the id is then forgotten.
  bool claim(const std::string& id, std::uint64_t gen);
  void cancel(const std::string& id);

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> live_;
};

// Starts body on an unnamed, detached thread; false when the system refuses one.
bool start_worker(std::string_view what, std::function<void()> body);
using WorkerStarter = std::function<bool(std::string_view what, std::function<void()> body)>;

struct CommandContext;
// A command's worker: false, with the log line "talvex: {what}: failed to spawn thread", when it
// cannot start; the command then rejects with kWorkerFailed instead of ending the process.
bool start_command_worker(CommandContext& ctx, std::string_view what, std::function<void()> body);

// The rejection of a command whose worker could not start.
inline constexpr std::string_view kWorkerFailed = "could not start a worker thread";

// What a command runs with besides its arguments.
struct CommandContext {
  AppHandle& app;
  std::shared_ptr<Shared> shared;
  CommandDesktop& desktop;
  const CommandServices& services;
  std::shared_ptr<PendingPurges> purges;
  Clock& clock;  // wall time of the history prune, the wait of a delete's purge
  const WorkerStarter& start_worker;
};

// The reply value, or the rejection value.
using CommandOutcome = std::expected<Json, Json>;
using CommandFn = CommandOutcome (*)(CommandContext&, std::string_view command, const Json& args);

struct CommandSpec {
  std::string_view name;
  bool async;  // runs as a task of the pool and answers when it ends
  CommandFn run;
};

// Every command, in the table's order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

// Inside a catch block: the fault in flight as the panic hook takes it, with the stack kept at the
// throw where there is one.
PanicInfo caught_fault();

// A few threads for the account commands, which block on the network. Threads start as tasks
// arrive; tasks never run on the caller's thread.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 4);
  // Stops the threads after their current task; tasks not started are dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // False when no thread runs and none can be started.
  bool submit(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Owns what commands share across calls and answers them.
struct CommandRuntimeOptions {
  Clock* clock = &system_clock();
  WorkerStarter start_worker = talvex::start_worker;
  std::size_t task_threads = 4;
};

class CommandRuntime {
 public:
  CommandRuntime(std::shared_ptr<Shared> shared, std::unique_ptr<CommandDesktop> desktop,
                 CommandServices services, CommandRuntimeOptions options = {});
  ~CommandRuntime();

  // The page's call: false when the name is no command (the shell then answers "not found" and the
  // reply is left alone); otherwise the call is answered now or, for a task, when it ends.
  bool dispatch_command(AppHandle& app, const CommandCall& call, const CommandReply& reply);

  CommandDesktop& desktop() { return *desktop_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CommandDesktop> desktop_;
  CommandServices services_;
  Clock& clock_;
  WorkerStarter start_worker_;
  std::shared_ptr<PendingPurges> purges_ = std::make_shared<PendingPurges>();
  TaskPool pool_;  // last: its threads stop before the members they use go
};

// Answers the reply with a command's outcome.
void answer(const CommandReply& reply, CommandOutcome outcome);

// Command groups (one file each).
CommandOutcome cmd_get_status(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_engine(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_language(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_sound_set(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_text_size(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_history_days(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_diag_auto(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_set_autostart(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_hotkey_capture(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_hotkey_cancel(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_hotkey_set(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_hotkey_reset(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_open_window(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_open_account(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_mac_open(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_open_mic_settings(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_update_install(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_start_download(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_list(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_delete(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_undo(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_delete_all(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_copy(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_play(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_history_retry(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_problem_send(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_problem_close(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_account_task(CommandContext&, std::string_view, const Json&);
CommandOutcome cmd_account_google_cancel(CommandContext&, std::string_view, const Json&);

}  // namespace talvex
