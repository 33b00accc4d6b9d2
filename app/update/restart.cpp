#include "app/update/restart.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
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

void mark_descriptors_close_on_exec_one_by_one() {
  // Listing /proc/self/fd opens a descriptor of its own; it is closed before the exec anyway.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      if (const int flags = ::fcntl(static_cast<int>(fd), F_GETFD); flags >= 0)
        ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
    return;
  }
  // Without /proc: every number up to the descriptor limit.
  rlimit lim{};
  long max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur)
                                                                                      : 65536;
  for (long fd = 3; fd < max; ++fd)
    if (const int flags = ::fcntl(static_cast<int>(fd), F_GETFD); flags >= 0)
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
}

void exec_restart(const std::filesystem::path& program) {
  // The bus connection, the X connection and every other descriptor of this process must not leak
  // into the new one: the single-instance guard would find its own name still held. Kernels before
  // 5.11 know no CLOSE_RANGE_CLOEXEC (and before 5.9 no close_range at all).
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) mark_descriptors_close_on_exec_one_by_one();
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  log_line("talvex: restart into " + path + " failed: " + std::strerror(errno));
}

}  // namespace talvex
