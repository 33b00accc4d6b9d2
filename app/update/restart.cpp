#include "app/update/restart.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log/applog.h"

namespace talvex {
namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_program;

}  // namespace

void restart_into(AppHandle& app, const std::filesystem::path& program) {
  {
    std::lock_guard lock(g_mu);
    g_program = program;
  }
  app.exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<std::filesystem::path> pending_restart() {
  std::lock_guard lock(g_mu);
  return g_program;
}

void exec_restart(const std::filesystem::path& program) {
  // The bus connection, the X connection and every other descriptor of this process must not leak
  // into the new one: the single-instance guard would find its own name still held.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  log_line("talvex: restart into " + path + " failed: " + std::strerror(errno));
}

}  // namespace talvex
