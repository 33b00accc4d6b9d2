#include "app/startup/sigterm.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/log/applog.h"

namespace talvex {
namespace {
std::atomic<int> g_sigterm_write_fd{-1};

// The byte names the signal, so the log says which one ended the program.
constexpr char kTermByte = 't';
constexpr char kIntByte = 'i';
constexpr std::string_view kQuitOnTerm = "talvex: SIGTERM: quitting";
constexpr std::string_view kQuitOnInt = "talvex: SIGINT: quitting";
}  // namespace

void on_sigterm_signal(int signo) {
  const int fd = g_sigterm_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const int saved = errno;
    const char byte = signo == SIGINT ? kIntByte : kTermByte;
    (void)!::write(fd, &byte, 1);
    errno = saved;
  }
}

std::optional<int> install_sigterm_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_sigterm_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_sigterm_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return std::nullopt;
  // Ctrl+C in a terminal ends the program the same orderly way (the clipboard it holds is handed
  // over), unless whoever started it chose to ignore SIGINT (a background job of a shell script).
  struct sigaction old {};
  if (::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(SIGINT, &sa, nullptr);
  return fds[0];
}

void sigterm_watcher(AppHandle& app, int read_fd) {
  char byte = kTermByte;
  for (;;) {
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // no byte: wait again
    break;                 // any other failure ends the wait as if a byte had come
  }
  ::close(read_fd);
  log_line(std::string(byte == kIntByte ? kQuitOnInt : kQuitOnTerm));
  app.exit(0);
}

}  // namespace talvex
