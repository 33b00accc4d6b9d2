// The clipboard at the real program's exit: a dictation puts the user's clipboard back, the program is
// quit with SIGTERM, and the holder it starts (`--hold-clipboard`) keeps what was put back, byte for
// byte, once the program is gone; an X server that cannot take the holder or that does not answer is
// told in the log, never passed over.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/paste/clipboard_holder.h"
#include "app/paste/paste_worker.h"
#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/background_process.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

std::string expected_phrase() { return postprocess_text(test::kTinyPhrase, {}, true); }

// What one selection target of CLIPBOARD holds, as xclip reads it; nothing when it cannot be read.
std::optional<std::string> clipboard_target(const std::string& target) {
  auto r = test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", target});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

bool targets_list(const std::string& target) {
  auto targets = clipboard_target("TARGETS");
  return targets && targets->find(target + "\n") != std::string::npos;
}

// Bytes as C escapes, so a failure shows what differs.
std::string escaped(const std::optional<std::string>& bytes) {
  if (!bytes) return "(nothing)";
  std::ostringstream out;
  out << '"';
  for (unsigned char c : *bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out << c;
    } else {
      static const char* hex = "0123456789abcdef";
      out << "\\x" << hex[c >> 4] << hex[c & 15];
    }
  }
  out << '"';
  return out.str();
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holders the program started: processes of its group (the test's Child puts it in a group of its
// own, and the holder stays in it) whose command line names --hold-clipboard. Other tests running
// beside this one have holders of their own, in other groups.
std::vector<pid_t> holders_of(pid_t program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getpgid(pid) != program) continue;
    if (cmdline_of(pid).find(kHoldClipboardArg) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The holder's process id, from the program's "handed to the helper (pid N)" line.
std::optional<pid_t> handed_pid(App& app, std::size_t from) {
  auto at = app.child().wait_err(kLogHandedToHelper, from, 0ms);
  if (!at) return std::nullopt;
  const std::string line = app.child().err_lines()[*at];
  const std::string number = line.substr(line.find(kLogHandedToHelper) + std::string(kLogHandedToHelper).size());
  return static_cast<pid_t>(std::stol(number));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  // "pid (comm) S ...": the state follows the last ')'. A zombie has ended; whoever adopted it reaps it.
  const auto close = all.rfind(')');
  return close == std::string::npos || all.size() < close + 3 || all[close + 2] == 'Z';
}

// Ends every holder the program left, however the test ends.
class HolderReaper {
 public:
  explicit HolderReaper(pid_t program) : program_(program) {}
  ~HolderReaper() { end_all(); }
  HolderReaper(const HolderReaper&) = delete;
  HolderReaper& operator=(const HolderReaper&) = delete;
  void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return process_gone(pid); }, kLong)) << "holder " << pid << " lives on";
  }
  void end_all() {
    for (pid_t pid : holders_of(program_)) end(pid);
  }

 private:
  pid_t program_;
};

// The X server is continued whatever happens after it was stopped.
class ContinueOnExit {
 public:
  explicit ContinueOnExit(pid_t xvfb) : xvfb_(xvfb) {}
  ~ContinueOnExit() { continue_now(); }
  ContinueOnExit(const ContinueOnExit&) = delete;
  ContinueOnExit& operator=(const ContinueOnExit&) = delete;
  void continue_now() {
    if (xvfb_ > 0) ::kill(xvfb_, SIGCONT);
    xvfb_ = -1;
  }

 private:
  pid_t xvfb_;
};

// Connections that take every free client slot of the X server, until closed.
class FullServer {
 public:
  FullServer() {
    constexpr int kCap = 4096;
    for (int i = 0; i < kCap; ++i) {
      xcb_connection_t* c = xcb_connect(nullptr, nullptr);
      if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        refused_ = true;
        break;
      }
      // A round trip: the server has taken this client, not only queued its connection.
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        refused_ = true;
        break;
      }
      held_.push_back(c);
    }
  }
  ~FullServer() { close(); }
  FullServer(const FullServer&) = delete;
  FullServer& operator=(const FullServer&) = delete;
  bool refused() const { return refused_; }
  std::size_t held() const { return held_.size(); }
  void close() {
    for (auto* c : held_) xcb_disconnect(c);
    held_.clear();
  }

 private:
  std::vector<xcb_connection_t*> held_;
  bool refused_ = false;
};

// A dictation into the focused window: the pasted phrase replaces what the user had copied, which
// the program then puts back. Returns the log index of the put-back's line.
std::size_t dictate_and_restore(const AppHome& home, App& app, TargetWindow& window, const std::string& kinds) {
  Keyboard keys;
  const std::size_t start = start_held_dictation(app, keys);
  speak_into_held_dictation(home);
  keys.release(kAltGrKeycode);
  const std::size_t restored = app.expect_log("talvex: clipboard restored (" + kinds + ")", start);
  EXPECT_TRUE(window.wait_text(expected_phrase())) << "window holds \"" << window.text() << "\"";
  return restored;
}

}  // namespace

// ---- Bytes that are not UTF-8 ----

namespace {

// What was copied, under which target, and the kinds the put-back's log line names.
struct CopiedBytes {
  const char* name;
  std::string target;
  std::string data;
  std::string kinds;
};

void PrintTo(const CopiedBytes& c, std::ostream* os) { *os << c.name; }

}  // namespace

class QuitHandOffBytes : public testing::TestWithParam<CopiedBytes> {};

// The program puts the copied bytes back, as they were, and quits: the holder serves the same bytes
// once the program is gone. A text is served as it was copied; a file list is served as the program
// encodes its paths, the same list as the put-back served while the program ran.
TEST_P(QuitHandOffBytes, ComeBackFromTheHolderAsThePutBackServedThem) {
  const CopiedBytes& c = GetParam();
  test::BackgroundProcess copied({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", c.target}, c.data);
  ASSERT_TRUE(test::wait_until([&] { return targets_list(c.target); })) << "xclip never offered " << c.target;
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  HolderReaper holders(app.child().pid());

  const std::size_t restored = dictate_and_restore(home, app, window, c.kinds);
  const std::optional<std::string> served = clipboard_target(c.target);
  ASSERT_TRUE(served) << "the put-back serves no " << c.target;
  if (c.kinds == "text") {
    EXPECT_EQ(escaped(served), escaped(c.data)) << "the put-back changed the bytes";
  } else {
    // The path's byte 0xff stays one escape, never a replacement character.
    EXPECT_NE(served->find("file:///tmp/a%FFb.txt"), std::string::npos) << escaped(served);
  }

  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app.log();
  EXPECT_EQ(WEXITSTATUS(*st), 0) << app.log();
  const std::optional<pid_t> holder = handed_pid(app, restored);
  ASSERT_TRUE(holder) << "no \"" << kLogHandedToHelper << "\"; the log:\n" << app.log();
  EXPECT_FALSE(app.has_log(kLogHelperDidNotConfirm, restored)) << app.log();
  EXPECT_FALSE(app.has_log(kLogHandOffUnfinished, restored)) << app.log();
  EXPECT_EQ(holders_of(app.child().pid()), std::vector<pid_t>{*holder});

  // The program is gone: what CLIPBOARD serves now comes from the holder alone.
  EXPECT_EQ(escaped(clipboard_target(c.target)), escaped(served));
  holders.end(*holder);
}

INSTANTIATE_TEST_SUITE_P(
    NotUtf8, QuitHandOffBytes,
    testing::Values(CopiedBytes{"LatinBytesInUtf8String", "UTF8_STRING", "caf\xe9 na\xefve \xff\xfe end", "text"},
                    CopiedBytes{"EncodedSurrogate", "UTF8_STRING", "before \xed\xa0\x80 after", "text"},
                    CopiedBytes{"FileNameWithByteFF", "text/uri-list", "file:///tmp/a%FFb.txt\r\n", "files"}),
    [](const testing::TestParamInfo<CopiedBytes>& info) { return std::string(info.param.name); });

// ---- An X server that cannot take or does not answer the holder ----

namespace {

// The program, ready, after a dictation put back the text the user had copied before it.
class QuitHandOff : public testing::Test {
 protected:
  void start_with_text_put_back(const std::string& copied_text) {
    text = copied_text;
    copied.emplace(std::vector<std::string>{"xclip", "-i", "-selection", "clipboard", "-quiet"}, text);
    ASSERT_TRUE(test::wait_until([&] { return clipboard_text() == text; }));
    app.emplace(home);
    app->wait_ready();
    window.focus();
    holders.emplace(app->child().pid());
    restored = dictate_and_restore(home, *app, window, "text");
    ASSERT_EQ(clipboard_text(), text);
  }

  std::string text;
  std::optional<test::BackgroundProcess> copied;
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  std::optional<App> app;
  std::optional<HolderReaper> holders;  // declared after the program: ends its holders first
  std::size_t restored = 0;
};

}  // namespace

// Every client slot of the X server is taken when the program quits: the holder cannot connect, says
// so, and the program logs why instead of a hand-off.
TEST_F(QuitHandOff, AServerOutOfClientSlotsIsLoggedAsTheHoldersAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_with_text_put_back("copied before the dictation"));
  FullServer full;
  ASSERT_TRUE(full.refused()) << "the X server took " << full.held() << " more clients and refused none";
  app->child().signal(SIGTERM);
  auto st = app->child().wait_exit();
  full.close();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app->log();
  EXPECT_EQ(WEXITSTATUS(*st), 0) << app->log();
  EXPECT_TRUE(app->has_log(std::string(kLogHelperDidNotConfirm) + ": cannot open the X display", restored))
      << app->log();
  EXPECT_FALSE(app->has_log(kLogHandedToHelper, restored)) << app->log();
  EXPECT_TRUE(test::wait_until([&] { return holders_of(app->child().pid()).empty(); }, kLong))
      << "a holder that could not connect lives on";
}

// The X server is stopped when the program quits: the program cannot tell whether the clipboard is
// still its own, says so, and hands it over all the same. Once the server goes on, the holder keeps
// what was put back.
TEST_F(QuitHandOff, AStoppedServerIsLoggedAndTheHolderStillKeepsThePutBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_text_put_back("copied before the server stopped"));
  const pid_t xvfb = test::env_xvfb_pid();
  ASSERT_GT(xvfb, 0) << "no Xvfb beside the test";

  std::optional<std::size_t> unknown;
  {
    ContinueOnExit continued(xvfb);
    ASSERT_EQ(::kill(xvfb, SIGSTOP), 0);
    app->child().signal(SIGTERM);
    unknown = app->child().wait_err(kLogOwnershipUnknown, restored, 120s);
  }
  ASSERT_TRUE(unknown) << "no \"" << kLogOwnershipUnknown << "\"; the log:\n" << app->log();
  EXPECT_NE(app->child().err_lines()[*unknown].find("the X server did not answer in time"), std::string::npos)
      << app->child().err_lines()[*unknown];

  auto st = app->child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app->log();
  EXPECT_EQ(WEXITSTATUS(*st), 0) << app->log();
  // Whether the holder's answer came before the exit's own wait ended depends on the machine.
  EXPECT_TRUE(app->has_log(kLogHandedToHelper, *unknown) || app->has_log(kLogHandOffUnfinished, *unknown))
      << app->log();
  EXPECT_FALSE(app->has_log(std::string(kLogHelperDidNotConfirm) + ":", restored)) << app->log();

  EXPECT_TRUE(test::wait_until([&] { return clipboard_text() == text; }, kLong))
      << "the clipboard holds " << escaped(clipboard_text()) << "; the log:\n" << app->log();
  const std::vector<pid_t> left = holders_of(app->child().pid());
  EXPECT_EQ(left.size(), 1u) << "holders left: " << left.size();
  if (auto handed = handed_pid(*app, *unknown)) {
    EXPECT_EQ(left, std::vector<pid_t>{*handed});
  }
}
