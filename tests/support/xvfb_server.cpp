/*
 * Starts an Xvfb process and gives out a display name only after two waits: one for the number the
 * server prints, one for a connection that opens. If either fails, display_ stays empty; the
 * destructor still ends a process that runs.
 */
#include "tests/support/xvfb_server.h"

#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>

#include "tests/support/test_util.h"

namespace talvex::test {

XvfbServer::XvfbServer(const std::vector<std::string>& extra_args) {
  // -displayfd 1: the server picks a free display and writes its number to standard output once it
  // listens.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<BackgroundProcess>(argv);
  std::string number;
  wait_until(
      [&] {
        const std::string out = process_->output();
        // A server that exits without printing a number ends the wait at once, with number still
        // empty.
        if (out.find('\n') == std::string::npos) return !process_->running();
        number = out.substr(0, out.find('\n'));
        return true;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (number.empty()) return;
  const std::string name = ":" + number;
  const bool answers = wait_until(
      [&] {
        // A trial connection, closed again at once; -noreset keeps the server from resetting when
        // this client leaves.
        Display* d = XOpenDisplay(name.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  if (answers) display_ = name;
}

XvfbServer::~XvfbServer() {
  if (process_->running()) {
    ::kill(process_->pid(), SIGTERM);
    process_->wait_exit(std::chrono::seconds(20));
  }
}

}  // namespace talvex::test
