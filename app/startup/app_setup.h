#pragma once
// The one-time setup on the main thread once the shell runs: tray, model, start at login, window,
// recovered dictations, then the long-lived threads in their fixed order.
#include <memory>
#include <optional>

#include "app/state/shared.h"
#include "core/runtime/error.h"

namespace talvex {

class ShellApp;

struct SetupCapture {
  std::optional<int> sigterm_fd;
  std::shared_ptr<Shared> shared;
  bool started_at_login = false;
};

Result<void> app_setup(ShellApp& app, const SetupCapture& capture);

// Loads the model on a thread of its own.
void start_model_load(ShellApp& app, const std::shared_ptr<Shared>& shared);
// Downloads the built-in model from the build's hosts (one download at a time), then loads it.
void start_model_download(ShellApp& app, const std::shared_ptr<Shared>& shared);

}  // namespace talvex
