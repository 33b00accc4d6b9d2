// What a process and its children hold, read from /proc, for the memory benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvex::bench {

// One field of /proc/PID/smaps_rollup, in KiB; 0 when it cannot be read. "Pss:" divides shared pages
// among the processes that map them, so it moves with whatever else runs on the machine; "Anonymous:"
// (the heap and other private memory) is the process's alone.
inline long rollup_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == field) {
      f >> value;
      return value;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// One line of /proc/PROC/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline long status_kib(const std::string& proc, const std::string& field) {
  std::ifstream in("/proc/" + proc + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return 0;
}
inline long self_status_kib(const std::string& field) { return status_kib("self", field); }
inline long pid_status_kib(pid_t pid, const std::string& field) { return status_kib(std::to_string(pid), field); }

// Starts VmHWM (the peak resident set) again from the present resident set.
inline void reset_self_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// PSS of the process and every process below it, in KiB.
inline long pss_with_descendants_kib(pid_t pid) {
  long sum = rollup_kib(pid, "Pss:");
  for (pid_t c : children_of(pid)) sum += pss_with_descendants_kib(c);
  return sum;
}

}  // namespace talvex::bench
