/*
 * Exercises enable_a11y_bus() against three session bus states: a running accessibility launcher,
 * a bus that cannot supply the service, and no reachable bus. The function takes its input from
 * environment variables, so each test sets these before the call and then judges the outcome by
 * the log. Where the launcher runs, its ScreenReaderEnabled property is also read back over D-Bus.
 * Helper processes are forked and must be seen to be ready before the call under test.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <fstream>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "app/a11y/a11y_switch.h"
#include "tests/support/test_util.h"
#include "tests/unit/hotkey_log_probe.h"

using namespace talvex;

namespace {

// The desktop's real accessibility bus launcher, on the test's private session bus.
class BusLauncher {
 public:
  // Returns right after the fork, before the launcher has claimed its bus name, so callers wait on
  // owns_name() first.
  BusLauncher() {
    pid_ = fork();
    if (pid_ == 0) {
      // Its settings stay in memory: the test must not change the user's desktop settings.
      setenv("GSETTINGS_BACKEND", "memory", 1);
      setenv("HOME", home_.path().c_str(), 1);
      setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
      execl("/usr/libexec/at-spi-bus-launcher", "at-spi-bus-launcher", static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit keeps the child from running the test program's exit
      // handlers.
      _exit(127);
    }
  }
  ~BusLauncher() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool owns_name() const {
    // The question goes to the bus daemon itself, so asking does not start the service.
    auto r = test::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"});
    return r.out.find("boolean true") != std::string::npos;
  }
  std::string screen_reader_enabled() const {
    auto r = test::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                                "string:ScreenReaderEnabled"});
    // Raw reply text: a failed call yields neither boolean, so it cannot pass for "false".
    return r.out;
  }

 private:
  // Destroyed after the destructor body has reaped the launcher, so the directory outlives the
  // process using it.
  test::TempDir home_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(A11ySwitch, OnlyExactlyOneSwitchesAndLogs) {
  BusLauncher launcher;
  ASSERT_TRUE(test::wait_until([&] { return launcher.owns_name(); }));
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", "01", "1 "}) {
    test::ScopedEnv flag("TALVEX_A11Y_ENABLE", value);
    test::LogProbe log;
    enable_a11y_bus();
    EXPECT_FALSE(log.has("talvex: accessibility bus enabled: true")) << (value ? value : "unset");
    EXPECT_NE(launcher.screen_reader_enabled().find("boolean false"), std::string::npos);
  }
  test::ScopedEnv flag("TALVEX_A11Y_ENABLE", "1");
  test::LogProbe log;
  enable_a11y_bus();
  EXPECT_TRUE(log.has("talvex: accessibility bus enabled: true"));
  // The loop above left the property false, so true here comes from this last call.
  EXPECT_NE(launcher.screen_reader_enabled().find("boolean true"), std::string::npos);
}

TEST(A11ySwitch, NoServiceLogsFalse) {
  // A bus of our own with no service files, so nothing can be started for the name.
  test::TempDir dir;
  {
    std::ofstream conf(dir / "bus.conf");
    conf << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
  }
  // The daemon prints its address once it accepts connections; the socket file alone appears earlier.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The descriptor number stays valid in the daemon because pipe() ends survive exec.
  const std::string print_address = "--print-address=" + std::to_string(ready[1]);
  pid_t bus = fork();
  if (bus == 0) {
    close(ready[0]);
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + (dir / "bus.conf").string()).c_str(),
           print_address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a daemon that dies early gives end of file, and the read
  // loop stops without waiting out the 30 s poll.
  close(ready[1]);
  std::string printed;
  pollfd pfd{ready[0], POLLIN, 0};
  char c = 0;
  while (printed.find('\n') == std::string::npos && poll(&pfd, 1, 30000) == 1 && read(ready[0], &c, 1) == 1) printed += c;
  close(ready[0]);
  ASSERT_NE(printed.find('\n'), std::string::npos) << "dbus-daemon did not print its address";
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str());
  test::ScopedEnv flag("TALVEX_A11Y_ENABLE", "1");
  test::LogProbe log;
  enable_a11y_bus();
  EXPECT_TRUE(log.has("talvex: accessibility bus enabled: false"));
  kill(bus, SIGTERM);
  waitpid(bus, nullptr, 0);
}

TEST(A11ySwitch, NoSessionBusLogsNothing) {
  test::ScopedEnv flag("TALVEX_A11Y_ENABLE", "1");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::LogProbe log;
  enable_a11y_bus();
  // The text omits the value, so a line ending in either true or false would fail.
  EXPECT_FALSE(log.has("talvex: accessibility bus enabled:"));
}
