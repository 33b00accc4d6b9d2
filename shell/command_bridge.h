#pragma once
// The page's command calls as the application sees them: a name, one JSON object of arguments, the
// calling window, and a reply that is answered exactly once, from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/json.h"

namespace talvex {

class ShellApp;

class CommandReply {
 public:
  struct State;
  explicit CommandReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The first answer wins; later ones are ignored. A reply dropped without an answer rejects the
  // call, so no page promise waits forever.
  void resolve(Json value) const;
  void reject(Json error) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

struct CommandReply::State {
  State(std::string command, std::function<void(std::string envelope)> send);
  ~State();
  bool answer(std::string envelope);

  std::string command;
  std::function<void(std::string)> send;
  std::atomic<bool> done{false};
};

struct CommandCall {
  std::string name;
  Json args;           // always an object
  std::string window;  // label of the calling window
};

// The application's command table behind the bridge.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Runs on the main thread. Returns false when the name is no command of the application: the shell
  // then answers "Command {name} not found" and the reply must be left unanswered. A command may
  // answer later from another thread.
  virtual bool dispatch(ShellApp& app, CommandCall call, CommandReply reply) = 0;
};

// The reply envelope the bridge script unwraps: {"ok": value} or {"err": value}.
std::string reply_envelope(bool ok, const Json& value);
// The shell's argument error: "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

}  // namespace talvex
