/*
 * Runs the demo shell as real processes and watches them from outside: windows through xdotool,
 * progress through the lines each one writes to its standard error. Demo holds a child that is
 * meant to stay up, while run_process serves launches that should end by themselves. This process
 * runs no main loop, so each wait is a plain poll. Windows are found by title across the whole
 * display, so the counts hold only while nothing else there shows a window of that name.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/fs.h"
#include "tests/support/test_util.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace talvex::test {
namespace {

// The demo shell as a background process with its standard error in a file.
class Demo {
 public:
  Demo(const TempDir& dir, const std::string& name, std::vector<std::string> args = {},
       std::vector<std::string> env = {})
      : err_(dir / (name + ".err")) {
    std::vector<std::string> argv = {(binary_dir() / "tests" / "shell_demo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
      // The key keeps its "=", so an entry replaces only the variable of exactly that name. Only
      // the first "=" counts: for "A=unix:path=x" the key is "A=".
      auto key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(envs, [&](const std::string& s) { return s.starts_with(key); });
      envs.push_back(kv);
    }
    // These arrays point into the strings of argv and envs, which must not change from here until
    // the spawn. Both end with the null pointer that posix_spawn needs.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // With -1 running() is false, so the destructor sends no signal.
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A child that still runs is killed and waited for, so a failed test leaves neither a window nor
  // a zombie behind for the next one.
  ~Demo() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // waitpid reports the end of a child only once, so the status is kept and later calls answer
  // from it.
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  // Exit status after SIGTERM; -1 when it did not end normally in time.
  int terminate() {
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return !running(); }, std::chrono::seconds(30))) return -1;
    // The wait above ended through running(), which has filled status_. Death by a signal counts
    // as -1 too.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  std::string err() const { return read_file(err_).value_or(""); }
  // Counts places where the text occurs, not whole lines: "talvex: second launch" is also found in
  // "talvex: second launch: showing the window".
  int count(const std::string& line) const {
    auto text = err();
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The pattern is anchored, so only the exact title matches. When nothing is found there is no
// output and the list is empty.
std::vector<unsigned long> visible_windows() {
  auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "^Lumen Quokkas$"});
  std::vector<unsigned long> out;
  std::istringstream in(r.out);
  unsigned long id;
  while (in >> id) out.push_back(id);
  return out;
}

// Asks the window to close the way a window manager does.
void send_close(unsigned long window) {
  // The test has no X connection of its own, so one is opened just for this message.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

TEST(SecondLaunch, HandsOverToTheRunningInstance) {
  TempDir dir;
  Demo first(dir, "first");
  ASSERT_TRUE(wait_until([] { return visible_windows().size() == 1; }, std::chrono::seconds(60))) << first.err();

  // Closing the window leaves the process running in the tray.
  send_close(visible_windows()[0]);
  ASSERT_TRUE(wait_until([] { return visible_windows().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(first.running());

  // A second launch ends at once with status 0; the first shows its window again, created anew.
  auto second = run_process({(binary_dir() / "tests" / "shell_demo").string()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("window main built"), std::string::npos) << second.err;
  ASSERT_TRUE(wait_until([] { return visible_windows().size() == 1; }, std::chrono::seconds(60))) << first.err();
  EXPECT_EQ(first.count("talvex: second launch: showing the window"), 1);
  // One window was built at the start and one for the second launch, which shows that closing had
  // really destroyed the first.
  EXPECT_EQ(first.count("talvex: window main built"), 2);

  // While the window is open, a launch shows it and builds none.
  auto third = run_process({(binary_dir() / "tests" / "shell_demo").string(), "--no-window"});
  EXPECT_EQ(third.exit_code, 0) << third.err;
  ASSERT_TRUE(wait_until([&] { return first.count("talvex: second launch") == 2; }));
  EXPECT_EQ(visible_windows().size(), 1u);

  // SIGTERM has to go through the normal way out: status 0 and the final exit line once.
  EXPECT_EQ(first.terminate(), 0);
  EXPECT_EQ(first.count("demo: final exit"), 1) << first.err();
  EXPECT_EQ(first.count("talvex: window main built"), 2);
}

TEST(SecondLaunch, WithoutASessionBusEachLaunchRuns) {
  TempDir dir;
  // The address names a socket that does not exist, so neither process can find the other over the
  // bus.
  std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  Demo first(dir, "first", {}, no_bus);
  Demo second(dir, "second", {}, no_bus);
  ASSERT_TRUE(wait_until([&] { return first.count("demo: ready") == 1 && second.count("demo: ready") == 1; },
                         std::chrono::seconds(60)))
      << first.err() << second.err();
  ASSERT_TRUE(wait_until([] { return visible_windows().size() == 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
  EXPECT_EQ(first.terminate(), 0);
  EXPECT_EQ(second.terminate(), 0);
}

}  // namespace
}  // namespace talvex::test
