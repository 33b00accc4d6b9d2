#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <functional>
#include <future>
#include <regex>
#include <utility>

#include "app/paste/clipboard_holder.h"
#include "app/paste/paste_worker.h"
#include "app/paste/png_image.h"
#include "app/x11/x11_focus.h"
#include "app/x11/x11_selection.h"
#include "app/x11/x11_xtest.h"
#include "core/paste/paste_flags.h"
#include "core/runtime/fs.h"
#include "tests/support/background_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::run_process;
using test::wait_until;

namespace {

// A focused window of the given WM_CLASS that records the keys and pastes reaching it.
struct TargetWindow {
  BackgroundProcess proc;
  TargetWindow(const std::string& instance, const std::string& cls)
      : proc({(test::binary_dir() / "tests" / "paste_target_window").string(), instance, cls}) {
    EXPECT_TRUE(wait_until([&] { return proc.output().find("ready ") != std::string::npos; }))
        << "target window did not come up";
  }
  bool shows(const std::string& line) {
    return wait_until([&] { return proc.output().find(line + "\n") != std::string::npos; });
  }
};

// The holder is the program this test stands in for: started as if this test program ran from an
// AppImage of it, mounted where this test program lies.
struct HolderProgram {
  test::ScopedEnv appimage;
  test::ScopedEnv appdir;
  explicit HolderProgram(const std::string& program)
      : appimage("APPIMAGE", program.c_str()),
        appdir("APPDIR", std::filesystem::read_symlink("/proc/self/exe").parent_path().c_str()) {}
};

std::unique_ptr<X11Clipboard> open_clipboard() {
  auto c = X11Clipboard::open();
  EXPECT_TRUE(c) << (c ? "" : c.error().full());
  return c ? std::move(*c) : nullptr;
}

bool has_line(const std::string& lines, const std::string& line) {
  return ("\n" + lines).find("\n" + line + "\n") != std::string::npos;
}

// The worker's clipboard, with the user's copy landing right after the check that the clipboard
// still holds the pasted text: that check is the first text read after the put-back's time stamp.
// With fail_the_check that read fails, as one does on a busy display server.
class CopyAfterTheCheck : public ClipboardPort {
 public:
  CopyAfterTheCheck(X11Clipboard& real, std::function<void()> copy, bool fail_the_check = false)
      : real_(real), copy_(std::move(copy)), fail_the_check_(fail_the_check) {}
  Result<std::vector<std::string>> get_file_list() override { return real_.get_file_list(); }
  Result<ClipboardImage> get_image() override { return real_.get_image(); }
  Result<std::string> get_html() override { return real_.get_html(); }
  Result<void> set(const ClipboardContent& offer, Selection selection, bool wait) override {
    return real_.set(offer, selection, wait);
  }
  Result<void> set(std::shared_ptr<const ClipboardContent> offer, Selection selection, bool wait) override {
    return real_.set(std::move(offer), selection, wait);
  }
  OfferOwnership owns_clipboard_with(const ClipboardContent& offered) override {
    return real_.owns_clipboard_with(offered);
  }
  void wait_until_replaced(const ClipboardContent& offered) override { real_.wait_until_replaced(offered); }
  ClipboardContent read_offered() override { return real_.read_offered(); }
  Result<bool> set_unless_taken_since(const ClipboardContent& offer, SelectionTime since) override {
    return real_.set_unless_taken_since(offer, since);
  }
  Result<bool> set_unless_taken_since(std::shared_ptr<const ClipboardContent> offer, SelectionTime since) override {
    return real_.set_unless_taken_since(std::move(offer), since);
  }
  Result<SelectionTime> server_time() override {
    stamped_ = true;
    return real_.server_time();
  }
  Result<std::string> get_text() override {
    auto text = real_.get_text();
    if (std::exchange(stamped_, false)) {
      copy_();
      copied_ = true;
      if (fail_the_check_) return fail("no answer in time");
    }
    return text;
  }
  bool copied() const { return copied_; }

 private:
  X11Clipboard& real_;
  std::function<void()> copy_;
  bool fail_the_check_;
  bool stamped_ = false, copied_ = false;
};

// A CLIPBOARD owner that answers badly (tests/helpers/clipboard_owner.cpp) with `data`.
struct BadOwner {
  BackgroundProcess proc;
  BadOwner(std::vector<std::string> options, const std::string& data)
      : proc([&] {
          options.insert(options.begin(), (test::binary_dir() / "tests" / "clipboard_owner").string());
          return options;
        }(), data) {
    EXPECT_TRUE(wait_until([&] { return proc.output() == "ready\n"; })) << "the owner did not take the clipboard";
  }
};

// The holder's pid from the newest hand-off line, or -1 when none was logged.
pid_t handed_holder_pid() {
  pid_t holder = -1;
  for (const auto& line : applog_snapshot()) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("talvex: clipboard handed to the helper \\(pid ([0-9]+)\\)$")))
      holder = std::stoi(m[1]);
  }
  return holder;
}

// The holder processes this test started, alive or ended but not yet reaped: children of ours
// running the holder's program.
struct HolderChild {
  pid_t pid;
  bool ended;
};
std::vector<HolderChild> holder_children() {
  std::vector<HolderChild> out;
  // Each thread's children are listed under that thread: the hand-off may run on any.
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ..."; the name may hold spaces and parentheses, the state follows the last ")".
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != test::talvex_exe().filename().string().substr(0, 15)) continue;
    out.push_back({pid, line[close + 2] == 'Z'});
  }
  return out;
}

// Waits until every holder has ended, then reaps them; false when one still runs at the deadline.
bool holders_ended() {
  const bool ended = wait_until(
      [] {
        auto holders = holder_children();
        return std::all_of(holders.begin(), holders.end(), [](const HolderChild& h) { return h.ended; });
      },
      60s);
  for (const HolderChild& h : holder_children()) {
    if (!h.ended) ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, nullptr, 0);
  }
  return ended;
}

std::unique_ptr<BackgroundProcess> xclip_copy(const std::string& data, const std::string& target = "") {
  std::vector<std::string> argv = {"xclip", "-i", "-selection", "clipboard", "-quiet"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  return std::make_unique<BackgroundProcess>(argv, data);
}

std::string clipboard_as(const std::string& target) {
  return run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
}

// The user copies something new while the program exits: before its hand-off, as it begins, 20 ms
// and 50 ms into it, and once the holder has started. Whatever the moment, the newest copy stays on
// the clipboard and its owner keeps it; a holder that was started ends without holding, or holds
// only until the newer copy replaces it.
void copy_races_the_hand_off(const std::string& kinds, const std::string& target, const std::string& data) {
  enum class When { Before, At, After20ms, After50ms, OnceTheHolderStarted };
  const std::pair<When, const char*> moments[] = {{When::Before, "before"},
                                                  {When::At, "as it begins"},
                                                  {When::After20ms, "20 ms into it"},
                                                  {When::After50ms, "50 ms into it"},
                                                  {When::OnceTheHolderStarted, "once the holder started"}};
  HolderProgram holder_program(test::talvex_exe().string());
  TargetWindow target_window("gedit", "Gedit");
  auto clipboard = X11Clipboard::open();
  auto simulator = X11InputSimulator::open();
  ASSERT_TRUE(clipboard && simulator);
  auto reader = open_clipboard();
  for (const auto& [when, name] : moments) {
    SCOPED_TRACE(name);
    auto owner = xclip_copy(data, target);
    ASSERT_TRUE(wait_until([&] { return clipboard_kinds((*clipboard)->read_offered()) == kinds; }, 60s));
    std::shared_ptr<const ClipboardContent> held;
    PasteContext ctx;
    PasteEnv env{active_window, focused_window_names, system_clock()};
    const std::string restored = "talvex: clipboard restored (" + kinds + ")";
    const std::size_t restored_before = test::log_count(restored);
    ASSERT_TRUE(paste_once(clipboard->get(), simulator->get(), std::string("dictated, then ") + name, held, ctx, env));
    ASSERT_EQ(test::log_count(restored), restored_before + 1);

    const std::string newest = std::string("the newest copy, made ") + name;
    std::unique_ptr<BackgroundProcess> later;
    auto copy = [&] { later = xclip_copy(newest); };
    if (when == When::Before) {
      copy();
      ASSERT_TRUE(wait_until([&] { return reader->get_text() == newest; }));
    }
    auto handing = std::async(std::launch::async, [&] { hand_clipboard_to_helper(**clipboard, *held); });
    switch (when) {
      case When::Before:
        break;
      case When::At:
        copy();
        break;
      case When::After20ms:
        std::this_thread::sleep_for(20ms);
        copy();
        break;
      case When::After50ms:
        std::this_thread::sleep_for(50ms);
        copy();
        break;
      case When::OnceTheHolderStarted:
        ASSERT_TRUE(wait_until([] { return !holder_children().empty(); }, 60s)) << "no holder was started";
        copy();
        break;
    }
    ASSERT_EQ(handing.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(holders_ended()) << "a holder keeps the clipboard over the newest copy";
    EXPECT_TRUE(wait_until([&] { return reader->get_text() == newest; }));
    EXPECT_TRUE(later->running()) << "the newest copy lost the clipboard";
  }
}

}  // namespace

TEST(PasteWorker, PutsBackOnlyTheKindsTheOwnerOffered) {
  struct Case {
    const char* name;
    std::vector<std::string> target;  // xclip's -t option
    std::string data;
    std::vector<std::string> owner_lists;
    const char* kinds;  // as the "clipboard restored" line names them
    const char* read_back;  // the target that gives the data back byte for byte
    std::vector<std::string> offered, not_offered;
  } cases[] = {
      // xclip answers every target with its text: a line starting with file:// must not come back as
      // a file list, nor the text as HTML.
      {"text with a file URI line", {}, "notes:\r\nfile:///tmp/x.txt\n\t\xe2\x9c\x93 end", {"TARGETS", "UTF8_STRING"},
       "text", "UTF8_STRING", {"UTF8_STRING", "STRING", "TEXT"},
       {"text/html", "text/uri-list", "x-special/gnome-copied-files", "image/png"}},
      {"HTML alone", {"-t", "text/html"}, "<p>file:///tmp/y.txt</p>", {"TARGETS", "text/html"}, "html", "text/html",
       {"text/html"}, {"UTF8_STRING", "STRING", "text/uri-list", "x-special/gnome-copied-files"}},
      {"Latin-1 text", {"-t", "STRING"}, "caf\xe9", {"TARGETS", "STRING"}, "text", "STRING", {"UTF8_STRING", "STRING"},
       {"text/html", "text/uri-list"}},
  };
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  auto reader = open_clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"xclip", "-i", "-selection", "clipboard", "-quiet"};
    argv.insert(argv.end(), c.target.begin(), c.target.end());
    BackgroundProcess owner(argv, c.data);
    ASSERT_TRUE(wait_until([&] { return reader->targets(Selection::Clipboard) == c.owner_lists; }));

    const std::string restored = std::string("talvex: clipboard restored (") + c.kinds + ")";
    const std::size_t before = test::log_count(restored);
    user_acted_flag().store(true);  // no leading space between the cases
    const std::string text = std::string("dictated over ") + c.name;
    ASSERT_TRUE(paste_text(tx, text));
    EXPECT_TRUE(target.shows("paste CtrlV " + text)) << target.proc.output();
    EXPECT_EQ(test::log_count(restored), before + 1);

    EXPECT_TRUE(run_process({"xclip", "-o", "-selection", "clipboard", "-t", c.read_back}).out == c.data);
    const std::string targets = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out;
    for (const auto& t : c.offered) EXPECT_TRUE(has_line(targets, t)) << t << " missing from\n" << targets;
    for (const auto& t : c.not_offered) EXPECT_FALSE(has_line(targets, t)) << t << " offered in\n" << targets;
  }
}

// An image copied before a dictation comes back as the very file its owner served: a photo that takes
// INCR chunks both ways, 16-bit and palette files (which a decode to RGBA would have turned into 8-bit
// RGBA), and a file whose pixels are exactly at the read cap (never decoded on the way).
TEST(PasteWorker, ImageComesBackAsItsOwnerServedIt) {
  struct Case {
    const char* name;
    std::string png;
    int bit_depth, colour_type;  // as the file's header says
  } cases[] = {
      {"photo-like", test::convert_png({"-size", "800x500", "plasma:fractal", "-depth", "8", "PNG24:-"}), 8, 2},
      {"16-bit", test::convert_png({"-size", "48x32", "gradient:red-blue", "-depth", "16", "PNG48:-"}), 16, 2},
      {"palette", test::convert_png({"-size", "48x32", "gradient:red-blue", "-colors", "8", "PNG8:-"}), 8, 3},
      {"at the cap", test::black_png(8192, 8192), 1, 0},
  };
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  auto reader = open_clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.png.size(), 33u);
    EXPECT_EQ(c.png[24], c.bit_depth);
    EXPECT_EQ(c.png[25], c.colour_type);
    BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", "image/png"}, c.png);
    // The worker's put-back of the case before offers an image too.
    ASSERT_TRUE(wait_until([&] {
      auto image = reader->get_image();
      return image && image->bytes == c.png;
    }));
    const std::size_t before = test::log_count("talvex: clipboard restored (image)");
    user_acted_flag().store(true);
    const std::string text = std::string("dictated over ") + c.name;
    ASSERT_TRUE(paste_text(tx, text));
    EXPECT_TRUE(target.shows("paste CtrlV " + text)) << target.proc.output();
    EXPECT_EQ(test::log_count("talvex: clipboard restored (image)"), before + 1);
    const std::string back = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}).out;
    EXPECT_EQ(back.size(), c.png.size());
    EXPECT_TRUE(back == c.png);
  }
}

// The cap counts an image's pixels as RGBA (from its header), not its file: one row past it and the
// image is not kept, however small the file; the dictation stays on the clipboard.
TEST(PasteWorker, ImageWhosePixelsPassTheCapIsNotKept) {
  const std::string png = test::black_png(8192, 8193);  // one row (32 KiB of RGBA) past 256 MiB
  ASSERT_LT(png.size(), 1u << 20);
  ASSERT_GT(*rgba_byte_count(8192, 8193), ClipboardLimits{}.max_read_bytes);
  BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", "image/png"}, png);
  auto reader = open_clipboard();
  ASSERT_TRUE(wait_until([&] { return reader->targets(Selection::Clipboard).has_value(); }));
  EXPECT_FALSE(reader->get_image());
  EXPECT_FALSE(reader->read_offered().image);

  auto restored_lines = [] {
    auto lines = applog_snapshot();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("talvex: clipboard restored") != std::string::npos;
    });
  };
  const auto restored_before = restored_lines();
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  ASSERT_TRUE(paste_text(tx, "dictated over a vast image"));
  EXPECT_TRUE(target.shows("paste CtrlV dictated over a vast image")) << target.proc.output();
  EXPECT_EQ(restored_lines(), restored_before);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "dictated over a vast image");
  const std::string targets = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out;
  EXPECT_FALSE(has_line(targets, "image/png")) << targets;
}

// Toolkits list text kinds they then refuse; the next listed kind still holds the user's copy.
TEST(PasteWorker, TextOfAnOwnerThatRefusesItsFirstListedKindComesBack) {
  const std::string latin1 = "caf\xe9 cr\xe8me \xbd";
  BadOwner owner({"--list", "UTF8_STRING,STRING", "--refuse", "UTF8_STRING"}, latin1);
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  const std::size_t before = test::log_count("talvex: clipboard restored (text)");
  ASSERT_TRUE(paste_text(tx, "dictated over a refusal"));
  EXPECT_TRUE(target.shows("paste CtrlV dictated over a refusal")) << target.proc.output();
  EXPECT_EQ(test::log_count("talvex: clipboard restored (text)"), before + 1);
  EXPECT_TRUE(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out == latin1);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "caf\xc3\xa9 cr\xc3\xa8me \xc2\xbd");
  // A refusal is the owner's choice, and the text came through another target: nothing was lost.
  for (const auto& line : applog_snapshot())
    EXPECT_EQ(line.find("talvex: clipboard not kept"), std::string::npos) << line;
}

// An owner that sends a few bytes now and then and never ends its transfer holds the save only until
// the save's deadline: the dictation is pasted and stays on the clipboard, as over an owner whose
// text cannot be read.
TEST(PasteWorker, SaveGivesUpOnAnOwnerThatNeverEndsItsTransfer) {
  // A chunk well within the wait for each one: only the deadline of the whole save ends the read.
  BadOwner owner({"--list", "UTF8_STRING", "--trickle", "100"}, "a text that never ends ");
  TargetWindow target("gedit", "Gedit");
  ClipboardLimits limits;
  limits.whole_read_wait = 1s;
  auto clipboard = X11Clipboard::open(limits);
  auto simulator = X11InputSimulator::open();
  ASSERT_TRUE(clipboard && simulator);
  std::shared_ptr<const ClipboardContent> held;
  PasteContext ctx;
  PasteEnv env{active_window, focused_window_names, system_clock()};
  const std::size_t before = test::log_count("talvex: clipboard restored (text)");
  auto pasting = std::async(std::launch::async, [&] {
    return paste_once(clipboard->get(), simulator->get(), "dictated over a trickle", held, ctx, env);
  });
  // Generous: only a save that never gives up misses it.
  const bool answered = pasting.wait_for(120s) == std::future_status::ready;
  const bool still_trickling = owner.proc.running();
  if (!answered) ::kill(owner.proc.pid(), SIGKILL);  // its transfer ends with it, and so does the paste
  ASSERT_TRUE(answered) << "the paste waits on the owner";
  EXPECT_TRUE(still_trickling);
  auto r = pasting.get();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(target.shows("paste CtrlV dictated over a trickle")) << target.proc.output();
  EXPECT_EQ(test::log_count("talvex: clipboard restored (text)"), before);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "dictated over a trickle");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (ClipboardContent{"dictated over a trickle", {}, {}, {}}));
}

// An owner that answers INCR and then appends to our property from several connections without
// waiting to be asked keeps a read busy for as long as it floods unless every event is weighed
// against the deadline: the save ends by its deadline, says what it lost, and the dictation pastes.
TEST(PasteWorker, SaveEndsByItsDeadlineWhileTheOwnerFloods) {
  BadOwner owner({"--list", "UTF8_STRING", "--flood", "4"}, "flood ");
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  const std::string lost = "talvex: clipboard not kept (text): not handed over in time";
  const std::size_t before = test::log_count(lost);
  auto pasting = std::async(std::launch::async, [&] { return paste_text(tx, "dictated over a flood"); });
  // Generous: the save's deadline is 5 s; only a save that lasts as long as the flood misses it.
  const bool answered = pasting.wait_for(60s) == std::future_status::ready;
  const bool still_flooding = owner.proc.running();
  if (!answered) ::kill(owner.proc.pid(), SIGKILL);  // the flood ends with it, and so does the paste
  ASSERT_TRUE(answered) << "the paste waits on the owner";
  EXPECT_TRUE(still_flooding);
  auto r = pasting.get();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(target.shows("paste CtrlV dictated over a flood")) << target.proc.output();
  EXPECT_EQ(test::log_count(lost), before + 1);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "dictated over a flood");
}

// An owner announcing more than the read limit is refused on its word, before any of its data is
// asked for, and the loss is logged.
TEST(PasteWorker, TextOverTheReadLimitIsRefusedAtItsSizeHint) {
  BadOwner owner({"--list", "UTF8_STRING", "--incr", "314572800"}, std::string(20000, 'x'));
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  const std::string lost = "talvex: clipboard not kept (text): larger than 256 MiB";
  const std::size_t before = test::log_count(lost);
  ASSERT_TRUE(paste_text(tx, "dictated over 300 MB"));
  EXPECT_TRUE(target.shows("paste CtrlV dictated over 300 MB")) << target.proc.output();
  EXPECT_EQ(test::log_count(lost), before + 1);
  EXPECT_EQ(test::log_count("talvex: clipboard restored (text)"), 0u);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "dictated over 300 MB");
  EXPECT_EQ(owner.proc.output(), "ready\n") << "the owner was asked for its data";
}

TEST(PasteWorker, ACopyBetweenTheCheckAndThePutBackIsKept) {
  auto reader = open_clipboard();
  BackgroundProcess earlier({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "earlier");
  ASSERT_TRUE(wait_until([&] { return reader->get_text() == "earlier"; }));
  TargetWindow target("gedit", "Gedit");

  auto clipboard = open_clipboard();
  auto simulator = X11InputSimulator::open();
  ASSERT_TRUE(clipboard && simulator);
  std::unique_ptr<BackgroundProcess> theirs;
  CopyAfterTheCheck port(*clipboard, [&] {
    theirs = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
    EXPECT_TRUE(wait_until([&] { return reader->get_text() == "theirs"; }));
  });
  std::shared_ptr<const ClipboardContent> held;
  PasteContext ctx;
  PasteEnv env{active_window, focused_window_names, system_clock()};
  const std::size_t before = test::log_count("talvex: clipboard restored (text)");
  ASSERT_TRUE(paste_once(&port, simulator->get(), "dictated", held, ctx, env));
  EXPECT_TRUE(target.shows("paste CtrlV dictated")) << target.proc.output();
  ASSERT_TRUE(port.copied());

  EXPECT_EQ(test::log_count("talvex: clipboard restored (text)"), before);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "theirs");
  EXPECT_TRUE(theirs->running());  // xclip ends once it loses the selection
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (ClipboardContent{"dictated", {}, {}, {}}));
}

// When the check cannot read the clipboard, the real display server's word on who owns it decides:
// our offer of the pasted text gets the user's content back, another program's copy is kept.
TEST(PasteWorker, AFailedCheckPutsBackOnlyOverOurOwnOffer) {
  auto reader = open_clipboard();
  TargetWindow target("gedit", "Gedit");
  auto clipboard = open_clipboard();
  auto simulator = X11InputSimulator::open();
  ASSERT_TRUE(clipboard && simulator);
  for (bool copy_meanwhile : {false, true}) {
    SCOPED_TRACE(copy_meanwhile ? "another program copied" : "nothing copied");
    BackgroundProcess earlier({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "earlier");
    ASSERT_TRUE(wait_until([&] { return reader->get_text() == "earlier"; }));
    std::unique_ptr<BackgroundProcess> theirs;
    CopyAfterTheCheck port(
        *clipboard,
        [&] {
          if (!copy_meanwhile) return;
          theirs = std::make_unique<BackgroundProcess>(
              std::vector<std::string>{"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
          EXPECT_TRUE(wait_until([&] { return reader->get_text() == "theirs"; }));
        },
        true);
    std::shared_ptr<const ClipboardContent> held;
    PasteContext ctx;
    PasteEnv env{active_window, focused_window_names, system_clock()};
    const std::string restored = "talvex: clipboard restored (text)";
    const std::string dropped = "talvex: clipboard not restored (text): no answer in time";
    const std::size_t restored_before = test::log_count(restored), dropped_before = test::log_count(dropped);
    user_acted_flag().store(true);
    ASSERT_TRUE(paste_once(&port, simulator->get(), "dictated", held, ctx, env));
    EXPECT_TRUE(target.shows("paste CtrlV dictated")) << target.proc.output();
    ASSERT_TRUE(port.copied());
    ASSERT_TRUE(held);
    if (copy_meanwhile) {
      EXPECT_EQ(test::log_count(restored), restored_before);
      EXPECT_EQ(test::log_count(dropped), dropped_before + 1);
      EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "theirs");
      EXPECT_TRUE(theirs->running());
      EXPECT_EQ(*held, (ClipboardContent{"dictated", {}, {}, {}}));
    } else {
      EXPECT_EQ(test::log_count(restored), restored_before + 1);
      EXPECT_EQ(test::log_count(dropped), dropped_before);
      EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "earlier");
      EXPECT_EQ(*held, (ClipboardContent{"earlier", {}, {}, {}}));
    }
  }
}

TEST(PasteWorker, OrdinaryWindowGetsCtrlVAndTheClipboardComesBack) {
  auto user = open_clipboard();
  ClipboardContent mine;
  mine.text = "mine";
  mine.html = "<i>mine</i>";
  ASSERT_TRUE(user->set(mine, Selection::Clipboard, false));

  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  auto r = paste_text(tx, "dictated words");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(target.shows("paste CtrlV dictated words")) << target.proc.output();
  EXPECT_TRUE(test::log_has("talvex: paste chord CtrlV"));
  EXPECT_TRUE(test::log_has("talvex: clipboard restored (text+html)"));

  auto reader = open_clipboard();
  EXPECT_EQ(reader->get_html(), "<i>mine</i>");
  EXPECT_EQ(reader->get_text(), "mine");
  EXPECT_FALSE(simulating_flag().load());
}

TEST(PasteWorker, TerminalsGetTheirChords) {
  struct Case {
    const char* instance;
    const char* cls;
    const char* chord;
  } cases[] = {
      {"xterm", "XTerm", "ShiftInsert"},
      {"xterm-256color", "xterm-256color", "ShiftInsert"},
      {"Alacritty", "Alacritty", "CtrlShiftV"},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "CtrlShiftV"},
  };
  PasteSender tx = spawn_paste_thread();
  auto reader = open_clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    TargetWindow target(c.instance, c.cls);
    user_acted_flag().store(true);  // no leading space between the cases
    std::string text = std::string("into ") + c.cls;
    ASSERT_TRUE(paste_text(tx, text));
    // The xterm-like chord pastes PRIMARY, which keeps the text afterwards.
    EXPECT_TRUE(target.shows(std::string("paste ") + c.chord + " " + text)) << target.proc.output();
    EXPECT_TRUE(test::log_has(std::string("talvex: paste chord ") + c.chord));
    if (std::string(c.chord) == "ShiftInsert") {
      EXPECT_EQ(reader->get_text(Selection::Primary), text);
    }
  }
}

TEST(PasteWorker, SecondDictationIntoTheSameWindowGetsALeadingSpace) {
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  ASSERT_TRUE(paste_text(tx, "Hello."));
  ASSERT_TRUE(paste_text(tx, "Next"));
  ASSERT_TRUE(paste_text(tx, ", then"));
  EXPECT_TRUE(target.shows("paste CtrlV Hello."));
  EXPECT_TRUE(target.shows("paste CtrlV  Next"));
  EXPECT_TRUE(target.shows("paste CtrlV , then"));
}

TEST(PasteWorker, ChordWorksWhenTheLayoutLacksLatinV) {
  // Rebind every key that carries "v" to Cyrillic letters only, as a Cyrillic-only layout does.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto has_v = [&] {
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    int n = xcb_get_keyboard_mapping_keysyms_length(map);
    bool found = false;
    for (int i = 0; i < n; ++i) found = found || syms[i] == 'v' || syms[i] == 'V';
    std::free(map);
    return found;
  };
  {
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    int width = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count; ++i) {
      bool v = false;
      for (int k = 0; k < width; ++k) v = v || syms[i * width + k] == 'v' || syms[i * width + k] == 'V';
      if (!v) continue;
      std::vector<xcb_keysym_t> cyr(static_cast<std::size_t>(width), 0);
      cyr[0] = 0x6cd;  // Cyrillic_em
      if (width > 1) cyr[1] = 0x6ed;
      xcb_change_keyboard_mapping(c, 1, static_cast<xcb_keycode_t>(setup->min_keycode + i),
                                  static_cast<std::uint8_t>(width), cyr.data());
    }
    std::free(map);
  }
  ASSERT_FALSE(has_v());

  {
    TargetWindow target("gedit", "Gedit");
    PasteSender tx = spawn_paste_thread();
    ASSERT_TRUE(paste_text(tx, "latin chord"));
    EXPECT_TRUE(target.shows("key C v")) << target.proc.output();
    EXPECT_TRUE(target.shows("paste CtrlV latin chord"));
  }
  // The spare key goes back to empty once the worker has gone.
  EXPECT_TRUE(wait_until([&] { return !has_v(); }));
  xcb_disconnect(c);
}

TEST(PasteWorker, HandsTheClipboardToAHolderAtExit) {
  HolderProgram holder_program(test::talvex_exe().string());
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  {
    TargetWindow target("gedit", "Gedit");
    ASSERT_TRUE(paste_text(tx, "keep me after exit"));
    ASSERT_TRUE(target.shows("paste CtrlV keep me after exit"));
  }
  auto start = std::chrono::steady_clock::now();
  request_clipboard_handoff();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  pid_t holder = handed_holder_pid();
  ASSERT_GT(holder, 0) << "no hand-off line";
  EXPECT_EQ(test::run_process({"xclip", "-o", "-selection", "clipboard"}).out, "keep me after exit");

  // A second hand-off finds nothing left to hand over.
  request_clipboard_handoff();
  EXPECT_EQ(test::log_count("talvex: clipboard helper did not confirm"), 0u);
  EXPECT_EQ(test::log_count(kLogHandOffUnfinished), 0u);

  // The holder ends when another application copies.
  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  int status = 0;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(holder, &status, WNOHANG) == holder; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whatever was put back after a dictation goes to a holder at exit only while it is still on the
// clipboard: a text or an image copied since by another program stays where it is, whatever kind the
// put-back was.
TEST(PasteWorker, HandOffLeavesALaterCopyInPlace) {
  HolderProgram holder_program(test::talvex_exe().string());
  const std::string picture = test::convert_png({"-size", "40x30", "gradient:red-blue", "PNG24:-"});
  const std::string later_picture = test::convert_png({"-size", "24x16", "gradient:green-yellow", "PNG24:-"});
  auto xclip = [](const std::string& data, std::vector<std::string> target) {
    std::vector<std::string> argv = {"xclip", "-i", "-selection", "clipboard", "-quiet"};
    argv.insert(argv.end(), target.begin(), target.end());
    return std::make_unique<BackgroundProcess>(argv, data);
  };
  auto read_back = [](const std::string& target) {
    return run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
  };
  // Images are compared by their pixels: the holder may write the file anew.
  auto same = [](const std::string& target, const std::string& got, const std::string& want) {
    return target.starts_with("image/") ? test::rgba_by_imagemagick(got) == test::rgba_by_imagemagick(want)
                                        : got == want;
  };
  auto handoff_lines = [] {
    auto lines = applog_snapshot();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("talvex: clipboard hand") != std::string::npos ||
             l.find("talvex: clipboard helper") != std::string::npos;
    });
  };
  struct Kind {
    const char* kinds;  // as the put-back names them
    std::function<std::unique_ptr<BackgroundProcess>()> owner;
    std::string data;
    std::vector<std::string> targets;  // each gives the data back
  } kinds[] = {
      {"image", [&] { return xclip(picture, {"-t", "image/png"}); }, picture, {"image/png"}},
      {"html", [&] { return xclip("<p>kept</p>", {"-t", "text/html"}); }, "<p>kept</p>", {"text/html"}},
      {"files", [&] { return xclip("file:///tmp/kept.txt\r\n", {"-t", "text/uri-list"}); }, "file:///tmp/kept.txt\r\n",
       {"text/uri-list"}},
      {"text+html",
       [] {
         return std::make_unique<BackgroundProcess>(
             std::vector<std::string>{(test::binary_dir() / "tests" / "clipboard_owner").string(), "--list",
                                      "UTF8_STRING,text/html"},
             "<b>kept</b> both");
       },
       "<b>kept</b> both", {"UTF8_STRING", "text/html"}},
  };
  struct Later {
    const char* name;
    std::string data;
    std::vector<std::string> target;  // xclip's -t option
    std::string read_as;
  } laters[] = {
      {"nothing copied since", "", {}, ""},
      {"a later text", "the later copy", {}, "UTF8_STRING"},
      {"a later image", later_picture, {"-t", "image/png"}, "image/png"},
  };
  TargetWindow target("gedit", "Gedit");
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  auto reader = open_clipboard();
  for (const auto& kind : kinds) {
    for (const auto& later : laters) {
      SCOPED_TRACE(std::string(kind.kinds) + ", " + later.name);
      auto owner = kind.owner();
      ASSERT_TRUE(wait_until([&] { return clipboard_kinds(reader->read_offered()) == kind.kinds; }));
      const std::string restored = std::string("talvex: clipboard restored (") + kind.kinds + ")";
      const std::size_t restored_before = test::log_count(restored);
      user_acted_flag().store(true);
      const std::string text = std::string("dictated over ") + kind.kinds + ", then " + later.name;
      ASSERT_TRUE(paste_text(tx, text));
      ASSERT_TRUE(target.shows("paste CtrlV " + text)) << target.proc.output();
      ASSERT_EQ(test::log_count(restored), restored_before + 1);

      std::unique_ptr<BackgroundProcess> copied;
      if (!later.read_as.empty()) {
        copied = xclip(later.data, later.target);
        ASSERT_TRUE(wait_until([&] { return read_back(later.read_as) == later.data; }));
      }
      const auto handoffs_before = handoff_lines();
      request_clipboard_handoff();
      if (copied) {
        EXPECT_EQ(handoff_lines(), handoffs_before) << "a holder was started";
        EXPECT_TRUE(copied->running()) << "the later owner lost the clipboard";
        EXPECT_TRUE(read_back(later.read_as) == later.data);
        continue;
      }
      ASSERT_EQ(handoff_lines(), handoffs_before + 1);
      const pid_t holder = handed_holder_pid();
      ASSERT_GT(holder, 0) << "no hand-off line";
      owner.reset();  // only the holder can answer now
      for (const auto& t : kind.targets) EXPECT_TRUE(same(t, read_back(t), kind.data)) << t;
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

// Before an update's restart the holder is the installed program, whatever the running one's own
// file would start.
TEST(PasteWorker, HandOffStartsTheProgramItIsGiven) {
  HolderProgram own_file("/bin/true");  // never answers "held"
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  {
    TargetWindow target("gedit", "Gedit");
    ASSERT_TRUE(paste_text(tx, "kept across the restart"));
    ASSERT_TRUE(target.shows("paste CtrlV kept across the restart"));
  }
  request_clipboard_handoff(test::talvex_exe());
  EXPECT_EQ(test::log_count("talvex: clipboard helper did not confirm"), 0u);
  pid_t holder = handed_holder_pid();
  ASSERT_GT(holder, 0) << "no hand-off line";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/exe"), test::talvex_exe());
  EXPECT_EQ(test::run_process({"xclip", "-o", "-selection", "clipboard"}).out, "kept across the restart");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST(PasteWorker, NoHandOffWhenAnotherApplicationOwnsTheClipboard) {
  HolderProgram holder_program(test::talvex_exe().string());
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  {
    TargetWindow target("gedit", "Gedit");
    ASSERT_TRUE(paste_text(tx, "dictated"));
    ASSERT_TRUE(target.shows("paste CtrlV dictated"));
  }
  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  auto reader = open_clipboard();
  ASSERT_TRUE(wait_until([&] { return reader->get_text() == "theirs"; }));
  request_clipboard_handoff();
  for (const auto& line : applog_snapshot()) EXPECT_EQ(line.find("clipboard hand"), std::string::npos) << line;
  EXPECT_EQ(test::log_count("talvex: clipboard helper did not confirm"), 0u);
}

// The exit waits for the hand-off only so long: when a paste still under way keeps the worker past
// that wait (its save of an owner that trickles its data lasts until the save's deadline), a line says
// the clipboard may not have been handed over. The worker carries on and says what became of it.
TEST(PasteWorker, ExitSaysWhenItsWaitEndsBeforeTheHandOff) {
  BadOwner owner({"--list", "UTF8_STRING", "--trickle", "100", "--tell", "requests"}, "a text that never ends ");
  HolderProgram holder_program(test::talvex_exe().string());
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  TargetWindow target("gedit", "Gedit");
  auto pasting = std::async(std::launch::async, [&] { return paste_text(tx, "dictated while quitting"); });
  // The paste has begun its save: the owner is being read.
  ASSERT_TRUE(wait_until([&] { return owner.proc.output().find("asked UTF8_STRING") != std::string::npos; }))
      << owner.proc.output();
  request_clipboard_handoff();
  EXPECT_EQ(test::log_count(kLogHandOffUnfinished), 1u);
  ASSERT_EQ(pasting.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(pasting.get());
  ASSERT_TRUE(wait_until([] { return handed_holder_pid() > 0; }, 60s));
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, "dictated while quitting");
  ::kill(handed_holder_pid(), SIGKILL);
}

TEST(PasteWorker, HandOffFailuresAreLogged) {
  ::signal(SIGPIPE, SIG_IGN);  // as the application does: a holder that went away must not end us
  test::TempDir dir;
  const std::string not_runnable = (dir / "not-runnable").string();
  ASSERT_TRUE(atomic_replace(not_runnable, "#!/bin/sh\n", 0644));
  const std::string reasoning = (dir / "reasoning").string();
  ASSERT_TRUE(atomic_replace(reasoning, "#!/bin/sh\necho 'not held: no display here'\n", 0755));
  struct Case {
    const char* program;
    const char* line;
  } cases[] = {
      {not_runnable.c_str(), "talvex: clipboard helper did not start: Permission denied"},
      {"/bin/true", "talvex: clipboard helper did not confirm"},
      {reasoning.c_str(), "talvex: clipboard helper did not confirm: no display here"},
  };
  auto clip = open_clipboard();
  for (const auto& c : cases) {
    HolderProgram holder_program(c.program);
    auto content = std::make_shared<const ClipboardContent>(
        ClipboardContent{std::string("handed via ") + c.program, {}, {}, {}});
    ASSERT_TRUE(clip->set(content, Selection::Clipboard, false));
    hand_clipboard_to_helper(*clip, *content);
    EXPECT_TRUE(test::log_has(c.line)) << c.program;
  }
}

TEST(PasteWorker, HandOffRaceKeepsTheNewestCopyOverAShortText) {
  copy_races_the_hand_off("text", "UTF8_STRING", "what the user had copied");
}

TEST(PasteWorker, HandOffRaceKeepsTheNewestCopyOverALargeText) {
  std::string text;
  text.reserve(60u << 20);
  for (int i = 0; text.size() < (60u << 20); ++i) text += "line " + std::to_string(i) + " of a large copied text\n";
  copy_races_the_hand_off("text", "UTF8_STRING", text);
}

TEST(PasteWorker, HandOffRaceKeepsTheNewestCopyOverAPhoto) {
  const std::string photo = test::convert_png({"-size", "3840x2160", "plasma:fractal", "-depth", "8", "PNG24:-"});
  ASSERT_GT(photo.size(), 1u << 20);
  copy_races_the_hand_off("image", "image/png", photo);
}

// A copy made since our offer whose text equals ours but which offers more (HTML, an image, a
// program's own target) is the user's newest copy: the hand-off leaves it alone and asks it nothing.
TEST(PasteWorker, HandOffLeavesANewerCopyOfTheSameTextAlone) {
  HolderProgram holder_program(test::talvex_exe().string());
  TargetWindow target_window("gedit", "Gedit");
  auto clipboard = X11Clipboard::open();
  auto simulator = X11InputSimulator::open();
  ASSERT_TRUE(clipboard && simulator);
  auto owner = xclip_copy("the same text");
  ASSERT_TRUE(wait_until([&] { return (*clipboard)->get_text() == "the same text"; }));
  std::shared_ptr<const ClipboardContent> held;
  PasteContext ctx;
  PasteEnv env{active_window, focused_window_names, system_clock()};
  ASSERT_TRUE(paste_once(clipboard->get(), simulator->get(), "dictated", held, ctx, env));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->text, "the same text");

  BadOwner richer({"--list", "UTF8_STRING,text/html,image/png,application/x-talvex-test", "--tell", "requests"},
                  "the same text");
  const auto lines_before = applog_snapshot().size();
  hand_clipboard_to_helper(**clipboard, *held);
  EXPECT_EQ(applog_snapshot().size(), lines_before) << applog_snapshot().back();
  EXPECT_TRUE(holder_children().empty()) << "a holder was started";
  EXPECT_EQ(richer.proc.output(), "ready\n") << "the newer copy was read";
  const std::string targets = clipboard_as("TARGETS");
  for (const char* t : {"UTF8_STRING", "text/html", "image/png", "application/x-talvex-test"})
    EXPECT_TRUE(has_line(targets, t)) << t << " missing from\n" << targets;
  EXPECT_TRUE(richer.proc.running());
}

// What the session kept goes to the holder as its bytes, and the holder offers them under the same
// target as the dictation's put-back did: images a decode and encode would change (16-bit samples, a
// gamma of 1.0) or could not read at all (broken data behind a good header, rows wider than libpng
// reads by default), a JPEG whose owner offers no PNG, and texts, an HTML and a file name that are not
// UTF-8 (Latin-1 bytes, an encoded surrogate, a code point past U+10FFFF).
TEST(PasteWorker, HandOffKeepsEveryKindAsItsBytes) {
  std::string broken = test::convert_png({"-size", "64x48", "plasma:fractal", "-depth", "8", "PNG24:-"});
  ASSERT_GT(broken.size(), 200u);
  for (std::size_t i = broken.size() / 2; i < broken.size() / 2 + 40; ++i) broken[i] = static_cast<char>(~broken[i]);
  struct Case {
    const char* name;
    std::string target, data, kinds;
  } cases[] = {
      {"16-bit", "image/png", test::convert_png({"-size", "120x80", "gradient:red-blue", "-depth", "16", "PNG48:-"}),
       "image"},
      {"gamma 1.0", "image/png",
       test::convert_png({"-size", "120x80", "plasma:fractal", "-depth", "8", "-set", "gamma", "1.0", "PNG24:-"}),
       "image"},
      {"good header, broken data", "image/png", broken, "image"},
      {"wider than 1,000,000 pixels", "image/png", test::black_png(1000001, 2), "image"},
      {"jpeg only", "image/jpeg", test::convert_png({"-size", "120x80", "plasma:fractal", "JPEG:-"}), "image"},
      {"Latin-1 bytes", "UTF8_STRING", "caf\xe9 na\xefve \xff\xfe end", "text"},
      {"an encoded surrogate", "UTF8_STRING", "a \xed\xa0\x80 b", "text"},
      {"past U+10FFFF", "UTF8_STRING", "\xf4\x90\x80\x80 beyond", "text"},
      {"HTML that is not UTF-8", "text/html", "<p>caf\xe9 \xff</p>", "html"},
      {"a file name that is not UTF-8", "text/uri-list", "file:///tmp/a%FFb.txt\r\n", "files"},
  };
  HolderProgram holder_program(test::talvex_exe().string());
  PasteSender tx = spawn_paste_thread();
  register_paste_sender(tx);
  TargetWindow target("gedit", "Gedit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    auto owner = xclip_copy(c.data, c.target);
    ASSERT_TRUE(wait_until([&] { return clipboard_as(c.target) == c.data; }));
    const std::string restored = "talvex: clipboard restored (" + c.kinds + ")";
    const std::size_t restored_before = test::log_count(restored);
    const pid_t holder_before = handed_holder_pid();
    user_acted_flag().store(true);
    const std::string text = std::string("dictated over ") + c.name;
    ASSERT_TRUE(paste_text(tx, text));
    ASSERT_TRUE(target.shows("paste CtrlV " + text)) << target.proc.output();
    ASSERT_EQ(test::log_count(restored), restored_before + 1);
    EXPECT_TRUE(clipboard_as(c.target) == c.data) << "the put-back changed the bytes";

    request_clipboard_handoff();
    const pid_t holder = handed_holder_pid();
    ASSERT_NE(holder, holder_before) << "no hand-off line";
    owner.reset();  // only the holder can answer now
    const std::string held = clipboard_as(c.target);
    EXPECT_EQ(held.size(), c.data.size());
    EXPECT_TRUE(held == c.data);
    const std::string targets = clipboard_as("TARGETS");
    EXPECT_TRUE(has_line(targets, c.target)) << targets;
    if (c.kinds == "image" && c.target != "image/png") {
      EXPECT_FALSE(has_line(targets, "image/png")) << targets;
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  EXPECT_EQ(test::log_count(kLogHelperDidNotConfirm), 0u);
}
