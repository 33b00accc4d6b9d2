#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/audio/sound.h"
#include "app/commands/app_commands.h"
#include "app/hotkey/window_capture.h"
#include "app/a11y/a11y_switch.h"
#include "app/startup/app_exit.h"
#include "app/startup/app_main.h"
#include "app/startup/app_setup.h"
#include "app/status/status.h"
#include "app/update/restart.h"
#include "config/app_context.h"
#include "config/page_assets.h"
#include "core/diag/error_counts.h"
#include "core/diag/report_context.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"
#include "core/settings/settings.h"
#include "core/strings/ui_strings.h"
#include "shell/command_bridge.h"
#include "shell/run_events.h"
#include "shell/shell.h"

namespace talvex {

int run_application(int argc, char** argv, std::optional<int> sigterm_fd, Settings settings, ReportContext context,
                    fs::path reports_dir) {
  // 10. The desktop's accessibility bus, when asked for.
  start_a11y_bus_thread();
  // 11.-13.
  ErrorCounts counts = load_error_counts(reports_dir / "errors.json");
  SharedInit init;
  init.report_context = std::move(context);
  init.reports_dir = reports_dir;
  init.error_counts = std::move(counts);
  init.sound_tx = spawn_sound_thread();
  init.recordings_dir = history_folder();
  init.settings = std::move(settings);
  auto shared = std::make_shared<Shared>(std::move(init));

  bool at_login = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], kAutostartArg) == 0) at_login = true;

  // 14. The shell.
  ShellSpec spec;
  spec.dispatcher = std::make_shared<AppCommands>(shared, production_command_services());
  spec.on_run_event = make_run_event_handler([shared](ShellApp&) { tidy_up_at_exit(*shared); });
  spec.on_second_instance = [](ShellApp& app, std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
  };
  SetupCapture capture{sigterm_fd, shared, at_login};
  spec.setup = [capture](ShellApp& app) {
    if (auto r = app_setup(app, capture); !r) panic("Failed to setup app: " + r.error().full());
  };
  spec.window_title = [shared] { return ui_text(current_ui_lang(*shared), "title_main"); };
  spec.refresh_tray = [shared](ShellApp& app) { refresh_tray(app, *shared); };
  spec.on_window_destroyed = [shared](ShellApp& app, const std::string& label) {
    if (label == "main") end_capture_with_window(app, *shared);
  };
  // 15. The application context, on a thread with an 8 MiB stack.
  spec.context = assemble_app_context(embedded_page_assets());
  // 16.-17.
  const int code = run_shell(std::move(spec), argc, argv);
  // Worker threads (a model load, a decode) may still be inside their libraries: running the static
  // destructors under them would crash the exit, so the process ends here, once its files are out.
  std::fflush(nullptr);
  // An installed update asked for the restart; the exit path above has already run.
  if (auto program = pending_restart()) exec_restart(*program);
  _exit(code);
}

}  // namespace talvex
