// Start-up of the program as a user's session sees it: from exec to main (its first log line) and
// from exec to its tray item registered with the desktop's tray host, started silently at login
// (tray only) and with the window at start; and the memory (PSS, the process and its children) of
// the program in the tray. The tray host is a stand-in watcher on the private session bus, as in
// the tray tests. Needs a display and a session bus: run it through
// tests/env/run-in-env.sh --x11 --dbus. TALVEX_BENCH_PROGRAM names another build of the test
// program to measure (for comparing builds in the same conditions).
#include <benchmark/benchmark.h>

#include "bench/proc_memory.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace talvex::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string program() {
  const char* p = std::getenv("TALVEX_BENCH_PROGRAM");
  return p && *p ? p : TALVEX_E2E_EXE;
}

// The desktop's tray host as far as an indicator sees it: it owns the watcher's name and notes the
// moment an item registers.
class Watcher {
 public:
  Watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      conn_ = address ? g_dbus_connection_new_for_address_sync(
                            address,
                            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, nullptr)
                      : nullptr;
      g_free(address);
      if (conn_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.kde.StatusNotifierWatcher'>"
            "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
            "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
            "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
            "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
            "<property name='ProtocolVersion' type='i' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* inv, gpointer data) {
              if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                auto* self = static_cast<Watcher*>(data);
                self->registered_at_ = Clock::now().time_since_epoch().count();
              }
              g_dbus_method_invocation_return_value(inv, nullptr);
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
               gpointer) -> GVariant* {
              if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
              if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
              static const gchar* const none[] = {nullptr};
              return g_variant_new_strv(none, 0);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      ready_ = true;
      g_main_loop_run(loop_);
      if (conn_) g_object_unref(conn_);
      g_main_context_pop_thread_default(ctx_);
    });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~Watcher() {
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return conn_ != nullptr; }
  void reset() { registered_at_ = 0; }
  // Clock ticks of the registration; 0 until one came.
  long long registered_at() const { return registered_at_; }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<long long> registered_at_{0};
};

// A private home with the tiny model, so a start at login stays in the tray.
struct Home {
  Home() {
    dir = fs::temp_directory_path() / ("talvex-start-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "data");
    fs::copy(TALVEX_TINY_MODEL_DIR, dir / "model", fs::copy_options::recursive);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("TALVEX_MODEL_DIR", (dir / "model").c_str(), 1);
  }
  ~Home() { fs::remove_all(dir); }
  fs::path dir;
};

// The program with its standard error on a pipe; the pipe is read line by line.
struct Run {
  pid_t pid = -1;
  int err = -1;
  Clock::time_point exec_at;
  std::string buffered;

  explicit Run(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    exec_at = Clock::now();
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    err = fds[0];
    fcntl(err, F_SETFL, O_NONBLOCK);
  }
  ~Run() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
  // Polls until text has been logged or cond holds; the moment it was seen, or nullopt at the deadline.
  template <typename Cond>
  std::optional<Clock::time_point> wait(const std::string& text, Cond cond, std::chrono::seconds limit = 60s) {
    const auto end = Clock::now() + limit;
    char buf[4096];
    for (;;) {
      ssize_t n;
      while ((n = read(err, buf, sizeof buf)) > 0) buffered.append(buf, static_cast<std::size_t>(n));
      const auto now = Clock::now();
      if ((!text.empty() && buffered.find(text) != std::string::npos) || cond()) return now;
      if (now > end) return std::nullopt;
      std::this_thread::sleep_for(200us);
    }
  }
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One start per iteration: args {"--autostart"} is the silent start at login, {} the start with the
// window. Reported per repetition; the aggregates give the medians.
void start_to_tray(benchmark::State& state, std::vector<std::string> args) {
  Home home;
  Watcher watcher;
  if (!watcher.ok()) return state.SkipWithError("no session bus");
  double to_main = 0, to_tray = 0, pss = 0;
  for (auto _ : state) {
    watcher.reset();
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    Run run(argv);
    auto main_at = run.wait("talvex: starting", [] { return false; });
    auto tray_at = run.wait("", [&] { return watcher.registered_at() != 0; });
    if (!main_at || !tray_at) return state.SkipWithError("the program did not start or register its tray item");
    const Clock::time_point registered{Clock::duration(watcher.registered_at())};
    to_main = ms_between(run.exec_at, *main_at);
    to_tray = ms_between(run.exec_at, registered);
    state.SetIterationTime(to_tray / 1000.0);
    // The tray-only process once it is ready to dictate and has settled.
    if (args.empty()) {
      pss = 0;
    } else {
      if (!run.wait("talvex: hotkey ", [] { return false; })) return state.SkipWithError("never ready");
      std::this_thread::sleep_for(3s);  // a measurement window, not a wait for a condition
      pss = pss_with_descendants_kib(run.pid) / 1024.0;
    }
  }
  state.counters["exec_to_main_ms"] = to_main;
  state.counters["exec_to_tray_ms"] = to_tray;
  if (!args.empty()) state.counters["tray_only_PSS_MiB"] = pss;
}

void BM_StartAtLoginToTray(benchmark::State& state) { start_to_tray(state, {"--autostart"}); }
void BM_StartWithWindowToTray(benchmark::State& state) { start_to_tray(state, {}); }

BENCHMARK(BM_StartAtLoginToTray)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StartWithWindowToTray)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace
