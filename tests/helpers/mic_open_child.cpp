// Starts a recording through the real recorder while the process has only a few descriptors left,
// as a long-running program that leaks them would. Usage: mic_open_child SPARE
// SPARE descriptors stay free when the recording starts; every other number below the process's
// limit is taken. Prints "ok" or the start's error with its causes, one line on standard output.
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/audio/recorder.h"

using namespace talvex;

namespace {

int highest_open_descriptor() {
  int highest = 2;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
  closedir(dir);
  return highest;
}

}  // namespace

int main(int argc, char** argv) {
  const int spare = argc > 1 ? std::atoi(argv[1]) : 0;
  // Threads first: starting them takes no descriptor, but nothing else should compete later.
  auto rec = spawn_recorder();

  const int highest = highest_open_descriptor();
  if (highest < 0) return 2;
  const rlim_t limit = static_cast<rlim_t>(highest + 1 + spare);
  const rlimit lowered{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
  std::vector<int> taken;
  for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;) taken.push_back(fd);
  for (int i = 0; i < spare && !taken.empty(); ++i) {
    close(taken.back());
    taken.pop_back();
  }

  auto started = recorder_start(rec, std::nullopt, std::chrono::nanoseconds(0), WavWriter{});
  std::printf("%s\n", started ? "ok" : started.error().full().c_str());
  std::fflush(stdout);
  // The recorder's threads are still running: leave without running destructors under them.
  _exit(0);
}
