// An idle program (in the tray, nothing happening) leaves the processor alone: its worker threads
// sleep until something arrives instead of waking to look.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// Voluntary context switches of each "talvex-" thread of a process, by thread id and name.
std::map<std::string, long> worker_switches(pid_t pid) {
  std::map<std::string, long> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long switches = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
    }
    if (name.rfind("talvex-", 0) == 0 && switches >= 0) out[task.path().filename().string() + " " + name] = switches;
  }
  return out;
}

}  // namespace

TEST(IdleThreads, WorkersDoNotWakeWhileNothingHappens) {
  AppHome home;
  App app(home);
  app.wait_ready();
  // Let the start-up's own work (model load, the first tray refresh) settle: counts that stop moving.
  auto before = worker_switches(app.child().pid());
  for (int settled = 0, tries = 0; settled < 2 && tries < 60; ++tries) {
    std::this_thread::sleep_for(500ms);
    auto now = worker_switches(app.child().pid());
    settled = now == before ? settled + 1 : 0;
    before = std::move(now);
  }
  ASSERT_FALSE(before.empty());
  // Polling loops woke 10 to 20 times a second each; asleep, a thread barely moves over 3 s.
  std::this_thread::sleep_for(3s);
  const auto after = worker_switches(app.child().pid());
  for (const auto& [thread, count] : after) {
    auto it = before.find(thread);
    if (it == before.end()) continue;
    EXPECT_LE(count - it->second, 5) << thread << " woke while the program was idle";
  }
}
