#pragma once
// A sound server of the test's own (a PulseAudio null sink "vmic" whose monitor is the default
// source), which the test can stop at will. While it lives, this process's ALSA "default" devices go
// through it.
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

#include "tests/support/test_util.h"

extern char** environ;

namespace talvex::test {

class PrivatePulse {
 public:
  PrivatePulse() {
    runtime_ = dir_ / "runtime";
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "pulse.pa") << "load-module module-native-protocol-unix\n"
                                        "load-module module-null-sink sink_name=vmic rate=48000 channels=2\n"
                                        "set-default-sink vmic\nset-default-source vmic.monitor\n";
    server_ = "unix:" + (runtime_ / "pulse" / "native").string();
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (dir_ / "home").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_RUNTIME_PATH", (runtime_ / "pulse").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", server_.c_str()));
    const std::string conf = (dir_ / "pulse.pa").string();
    std::vector<std::string> args{"pulseaudio",   "-n",           "-F",           conf,
                                  "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr", "--log-level=0",
                                  "--no-cpu-limit", "--realtime=no", "--high-priority=no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No bus for the server: it must never claim the sound server's names on the caller's session
    // bus, where a desktop's own server already holds them.
    const std::string no_bus = "unix:path=" + (dir_ / "no-bus").string();
    std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + no_bus, "DBUS_SYSTEM_BUS_ADDRESS=" + no_bus};
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=") &&
          !std::string_view(*e).starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    ready_ = pid_ > 0 && wait_until([] { return run_process({"pactl", "info"}).exit_code == 0; }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(50));
  }
  ~PrivatePulse() { stop(); }

  bool ready() const { return ready_; }
  const std::string& server() const { return server_; }

  // Ends the server now (SIGKILL: a sound server that crashes or is killed, not a polite exit).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path runtime_;
  std::string server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace talvex::test
