// Runs the real shell with a small fake command table, for the window tests that need whole
// processes (second launch, closing the window, the exit path).
//   shell_demo [--no-window]
// SIGTERM asks the shell to exit with code 0; the final exit prints "demo: final exit".
#include <cstdio>
#include <cstring>
#include <iostream>

#include <glib-unix.h>

#include "config/app_context.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"
#include "shell/run_events.h"
#include "shell/shell.h"

namespace {

class DemoDispatcher : public talvex::CommandDispatcher {
 public:
  bool dispatch(talvex::ShellApp&, talvex::CommandCall call, talvex::CommandReply reply) override {
    if (call.name == "get_status") {
      reply.resolve(talvex::Json{{"phase", "ready"}, {"demo", true}});
      return true;
    }
    if (call.name == "echo") {
      reply.resolve(call.args);
      return true;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  talvex::install_process_guards();
  bool window = !(argc > 1 && std::strcmp(argv[1], "--no-window") == 0);
  talvex::ShellSpec spec;
  spec.context = talvex::assemble_app_context(talvex::embedded_page_assets());
  spec.dispatcher = std::make_shared<DemoDispatcher>();
  spec.on_run_event = talvex::make_run_event_handler([](talvex::ShellApp&) {
    std::fputs("demo: final exit\n", stderr);
  });
  spec.on_second_instance = talvex::on_second_instance;
  spec.window_title = [] { return std::string("Lumen Quokkas"); };
  spec.setup = [window](talvex::ShellApp& app) {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
          static_cast<talvex::ShellApp*>(data)->exit(0);
          return G_SOURCE_REMOVE;
        },
        &app);
    if (window) app.create_main_window("main");
    talvex::log_line("demo: ready");
  };
  return talvex::run_shell(std::move(spec), argc, argv);
}
