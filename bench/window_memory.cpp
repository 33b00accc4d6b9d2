// Memory of the program in the tray before its window was ever opened, with the window open, and
// after it closed again: proportional set size (PSS) of the process and of the web processes it
// started. Needs a display and a session bus; run it through tests/env/run-in-env.sh --x11 --dbus.
// TALVEX_BENCH_PROGRAM names another build of the test program to measure.
#include <benchmark/benchmark.h>

#include "bench/proc_memory.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace talvex::bench;
using namespace std::chrono_literals;

namespace {

std::string program() {
  const char* p = std::getenv("TALVEX_BENCH_PROGRAM");
  return p && *p ? p : TALVEX_E2E_EXE;
}

bool log_has(const fs::path& log, const std::string& text) {
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Asks every top-level window of the display to close, as a window manager's close button does.
void close_windows() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &root, &parent, &kids, &n);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (unsigned i = 0; i < n; ++i) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = kids[i];
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, kids[i], False, NoEventMask, &ev);
  }
  if (kids) XFree(kids);
  XCloseDisplay(d);
}

void BM_WindowMemory(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("talvex-winmem-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  fs::copy(TALVEX_TINY_MODEL_DIR, dir / "model", fs::copy_options::recursive);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("TALVEX_MODEL_DIR", (dir / "model").c_str(), 1);
  const fs::path log = dir / "log";
  long never = 0, open = 0, closed = 0, left = 0, anon_never = 0, anon_closed = 0;
  for (auto _ : state) {
    const pid_t app = spawn({program(), "--autostart"}, log);
    if (!wait_for([&] { return log_has(log, "talvex: hotkey "); })) state.SkipWithError("the program did not start");
    std::this_thread::sleep_for(5s);  // a measurement window, not a wait for a condition
    never = pss_with_descendants_kib(app);
    anon_never = rollup_kib(app, "Anonymous:");
    const pid_t second = spawn({program()}, log);  // a second launch shows the window
    waitpid(second, nullptr, 0);
    if (!wait_for([&] { return log_has(log, "talvex: window main built"); })) state.SkipWithError("no window");
    std::this_thread::sleep_for(5s);
    open = pss_with_descendants_kib(app);
    close_windows();
    wait_for([&] { return children_of(app).empty(); });
    std::this_thread::sleep_for(5s);
    closed = pss_with_descendants_kib(app);
    anon_closed = rollup_kib(app, "Anonymous:");
    left = static_cast<long>(children_of(app).size());
    kill(app, SIGTERM);
    waitpid(app, nullptr, 0);
  }
  state.counters["never_opened_MB"] = never / 1024.0;
  state.counters["open_MB"] = open / 1024.0;
  state.counters["after_close_MB"] = closed / 1024.0;
  state.counters["children_after_close"] = static_cast<double>(left);
  state.counters["anon_never_opened_MB"] = anon_never / 1024.0;
  state.counters["anon_after_close_MB"] = anon_closed / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_WindowMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
