#pragma once
// Shared test helpers: temporary folders, waiting for a condition with a generous deadline, and
// running a child process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::test {

// A fresh folder removed (with its content) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls cond until it holds or the deadline passes; true when it held. Machines are noisy: give
// deadlines in seconds, never rely on a fixed sleep.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};
// Runs argv (argv[0] looked up on PATH) with the given standard input; waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                          const std::vector<std::string>& extra_env = {});

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A new folder under `under` whose path is so long that a folder can still be made in it, but no
// file inside that one (its path would pass PATH_MAX): a place that takes a folder and then fails its
// first write, as a full disk does. It fails the same way for root and needs no mount.
std::filesystem::path folder_too_deep_for_files(const std::filesystem::path& under);

// Whether a thread of this process has the name (as the kernel keeps it: 15 bytes at most).
bool thread_running(std::string_view name);

// Resident KiB of this process's mappings of files whose path contains `name`.
std::uint64_t resident_kib_of(const std::string& name);

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path talvex_exe();

// The Xvfb that tests/env/run-in-env.sh started for this test, a child of the same script (our
// parent): a test may stop it to see how a server that does not answer is met. -1 when there is none.
int env_xvfb_pid();

}  // namespace talvex::test
