// A SIGTERM that arrives while the program is still starting.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

#include "tests/e2e/harness.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// True once the process catches SIGTERM, read from its signal masks.
bool catches_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

}  // namespace

TEST(RunModes, SigtermBeforeTheSetupStillQuitsInOrderWithStatus0) {
  AppHome home;
  App app(home);
  // As soon as the handler is in place; the setup (after the web view is built) comes much later.
  ASSERT_TRUE(test::wait_until([&] { return catches_sigterm(app.child().pid()); }, kLong, 1ms)) << app.log();
  const bool before_setup = !app.has_log("talvex: model dir");
  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st) << app.log();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0)
      << (WIFSIGNALED(*st) ? "killed by signal " + std::to_string(WTERMSIG(*st)) : "exit " + std::to_string(WEXITSTATUS(*st)))
      << "\n" << app.log();
  const std::size_t quit = app.expect_log("talvex: SIGTERM: quitting", 0, 0ms);
  if (before_setup) {
    // The byte waited in the pipe until the setup started the watcher.
    auto setup = app.child().wait_err("talvex: model dir", 0, 0ms);
    ASSERT_TRUE(setup) << app.log();
    EXPECT_LT(*setup, quit);
  }
}
