#pragma once
// The command table behind the shell's bridge, with the desktop facilities of the real shell.
#include <memory>
#include <string>

#include "app/commands/clipboard_keeper.h"
#include "app/commands/command_table.h"
#include "shell/shell.h"

namespace talvex {

// Switches the start-at-login entry on or off and logs the outcome; never fails to the caller.
void apply_autostart(bool on);

class ShellDesktop final : public CommandDesktop {
 public:
  explicit ShellDesktop(ShellApp& app) : app_(app) {}
  void open_window(const std::string& label) override { app_.open_window(label); }
  void set_window_title(const std::string& label, const std::string& title) override {
    app_.set_window_title(label, title);
  }
  void apply_autostart(bool on) override { talvex::apply_autostart(on); }
  void open_uri(const std::string& uri) override;
  Result<void> copy_text(const std::string& text) override { return clipboard_.copy_text(text); }

 private:
  ShellApp& app_;
  ClipboardKeeper clipboard_;
};

class AppCommands final : public CommandDispatcher {
 public:
  AppCommands(std::shared_ptr<Shared> shared, CommandServices services)
      : shared_(std::move(shared)), services_(std::move(services)) {}
  bool dispatch(ShellApp& app, CommandCall call, CommandReply reply) override;

 private:
  std::shared_ptr<Shared> shared_;
  CommandServices services_;
  std::unique_ptr<CommandRuntime> runtime_;  // made on the first call, bound to the one shell
};

}  // namespace talvex
