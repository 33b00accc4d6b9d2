/*
 * Takes the page's calls from the shell to the command runtime, building it on the first one, and
 * carries out the desktop work that needs GIO or the autostart entry.
 */
#include "app/commands/app_commands.h"

#include <gio/gio.h>

#include "app/startup/app_main.h"
#include "core/log/applog.h"
#include "shell/autostart.h"

namespace talvex {

void apply_autostart(bool on) {
  Autostart entry(kAppName, "lumen-quokkas", Autostart::current_executable());
  if (auto r = entry.apply(on); r)
    log_line(std::string("talvex: start at login ") + (on ? "on" : "off"));
  else
    log_line("talvex: start at login could not be set: " + r.error().full());
}

void ShellDesktop::open_uri(const std::string& uri) {
  // GIO hands the address to the user's default handler directly; no shell sees it.
  GError* err = nullptr;
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
  g_clear_error(&err);
}

bool AppCommands::dispatch(ShellApp& app, CommandCall call, CommandReply reply) {
  // The desktop made here keeps a reference to this app, so later calls must come from the same
  // shell.
  if (!runtime_) runtime_ = std::make_unique<CommandRuntime>(shared_, std::make_unique<ShellDesktop>(app), services_);
  return runtime_->dispatch_command(app, call, reply);
}

}  // namespace talvex
