/*
 * Gives tests the things they need from the system: scratch folders, environment variables that
 * are put back, child processes with captured output, and figures about the test process read from
 * /proc. TempDir and ScopedEnv do their work in the constructor and undo it in the destructor, so
 * scope decides the order of undoing. run_process starts a child with three pipes, serves them
 * from one poll loop until both outputs end, and then collects the exit status.
 */
#include "tests/support/test_util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace talvex::test {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's, so it needs a writable string and not a
  // temporary's c_str().
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvex-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away, which would stop remove_all. Errors
  // go into ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline, std::chrono::milliseconds poll) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    // One last look after the deadline: cond may have come true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(poll);
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text,
                          const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it end.
  // The dup2 copies on 0, 1 and 2 do stay open in the child.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& kv : extra_env) {
    // The name keeps its "=": "A=1" replaces "A=0" but leaves "AB=0" alone.
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(name); });
    env_store.push_back(kv);
  }
  // These hold pointers into argv and env_store, so neither may change until the spawn is done.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
  }
  ProcessResult r;
  std::size_t written = 0;
  // With nothing to send, the child gets end of input at once, and -1 keeps the pipe out of the
  // poll set.
  if (stdin_text.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  // Input and both outputs are served together. Writing all the input first could block for good
  // once the child fills an output pipe that nobody reads.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in[1]) {
        ssize_t w = ::write(in[1], stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == stdin_text.size()) {
          ::close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
      // A hang-up also lands here: read hands over what is still buffered, and its 0 afterwards
      // marks the end.
      if (got > 0) {
        dst.append(buf, static_cast<std::size_t>(got));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // Copied, since the pointer from getenv may not survive the setenv below. had_ tells an unset
    // variable from an empty one.
    old_ = old;
  }
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::filesystem::path folder_too_deep_for_files(const std::filesystem::path& under) {
  // Room for "/" and a 20-byte folder name below it, not for a file name below that.
  constexpr std::size_t kLength = 4060;
  // Each step adds 201 bytes and the last name fills up to exactly 4060. From a 20-byte start, 20
  // steps give 4040, and the last name has 19 bytes after its slash. That name has 10 to 210 bytes
  // for a short start, within the usual limit of 255.
  std::filesystem::path p = under;
  while (p.native().size() + 211 < kLength) p /= std::string(200, 'd');
  p /= std::string(kLength - p.native().size() - 1, 'e');
  std::filesystem::create_directories(p);
  return p;
}

bool thread_running(std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name.substr(0, 15)) return true;
  }
  return false;
}

std::uint64_t resident_kib_of(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  std::uint64_t total = 0;
  while (std::getline(smaps, line)) {
    // A mapping's line starts with its range ("7f..-7f.. "); the lines of its figures with a name.
    const auto dash = line.find('-');
    // "AnonHugePages:" starts with a hex digit too, so the dash before the first space is what
    // marks a range.
    if (dash != std::string::npos && dash < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0])))
      ours = line.find(name) != std::string::npos;
    else if (ours && line.starts_with("Rss:"))
      total += std::stoull(line.substr(4));
  }
  return total;
}

std::filesystem::path source_dir() { return TALVEX_SOURCE_DIR; }
std::filesystem::path binary_dir() { return TALVEX_BINARY_DIR; }
std::filesystem::path talvex_exe() { return TALVEX_TALVEX_EXE; }

int env_xvfb_pid() {
  const std::string parent = std::to_string(::getppid());
  // The kernel lists here the children of the parent's main thread.
  std::ifstream children("/proc/" + parent + "/task/" + parent + "/children");
  for (int pid; children >> pid;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "Xvfb") return pid;
  }
  return -1;
}

}  // namespace talvex::test
