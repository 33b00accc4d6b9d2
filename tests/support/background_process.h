#pragma once
// Child processes that keep running beside a test (clipboard owners, toy windows): started with a
// given standard input, their standard output collected in a file the test can poll.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace talvex::test {

class BackgroundProcess {
 public:
  // argv[0] is looked up on PATH. Standard error goes to the test's own. extra_env: "NAME=value"
  // sets a variable, a bare "NAME" removes it.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& stdin_data = "",
                    const std::vector<std::string>& extra_env = {});
  ~BackgroundProcess();  // kills and reaps the process when it still runs
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;  // standard output so far
  // Waits for the exit; the exit code, or -1 after a signal or the deadline.
  int wait_exit(std::chrono::milliseconds deadline);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path dir_;
};

}  // namespace talvex::test
