/*
 * Runs a child program whose standard input and output are files in a fresh temporary directory,
 * so output() can read what has arrived so far and no full pipe can block the child. running()
 * collects the exit status with waitpid and sets reaped_; wait_exit() polls it, and the destructor
 * checks the same flag before it kills.
 */
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_util.h"

extern char** environ;

namespace talvex::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stdin_data,
                                     const std::vector<std::string>& extra_env) {
  char tmpl[] = "/tmp/talvex-bg-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ / "stdin", std::ios::binary) << stdin_data;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir_ / "stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& kv : extra_env) {
    // "NAME=value" sets, a bare "NAME" removes.
    auto eq = kv.find('=');
    // The "=" stays in the name so that only the exact variable matches: "LANG=de" drops "LANG=C"
    // but leaves "LANGUAGE=en".
    std::string name = eq == std::string::npos ? kv + "=" : kv.substr(0, eq + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(name); });
    if (eq != std::string::npos) env_store.push_back(kv);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // These pointers lead into env_store's own strings, so it must not change between here and the
  // spawn.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() {
  // Once the child is reaped its pid may belong to another process, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string BackgroundProcess::output() const {
  std::ifstream in(dir_ / "stdout", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  // WNOHANG returns 0 while the child runs. A status can be collected only once, hence reaped_.
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

int BackgroundProcess::wait_exit(std::chrono::milliseconds deadline) {
  wait_until([&] { return !running(); }, deadline);
  if (!reaped_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace talvex::test
