/*
 * Carries one command's answer back as JSON text and builds the bridge's error texts. Copies of a
 * CommandReply share one State; its atomic done flag lets a single envelope through to send, and
 * its destructor supplies an error when the last copy goes unanswered.
 */
#include "shell/command_bridge.h"

namespace talvex {

CommandReply::State::State(std::string cmd, std::function<void(std::string)> s)
    : command(std::move(cmd)), send(std::move(s)) {}

CommandReply::State::~State() {
  if (!done.load()) answer(reply_envelope(false, "Command " + command + " did not answer"));
}

bool CommandReply::State::answer(std::string envelope) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together just one goes on to send.
  if (done.exchange(true)) return false;
  if (send) send(std::move(envelope));
  return true;
}

void CommandReply::resolve(Json value) const { state_->answer(reply_envelope(true, value)); }
void CommandReply::reject(Json error) const { state_->answer(reply_envelope(false, error)); }
bool CommandReply::answered() const { return state_->done.load(); }

std::string reply_envelope(bool ok, const Json& value) {
  Json env = Json::object();
  env[ok ? "ok" : "err"] = value;
  return dump_json(env);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace talvex
