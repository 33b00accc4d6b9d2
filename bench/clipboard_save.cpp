// Saving the clipboard before a paste, from an owner that holds a large text: xclip, which lists only
// its text but answers every target with it. Compares the save by the owner's TARGETS (each listed
// kind read once) with asking for every kind in turn (file list in both forms, image, text, HTML),
// which fetched the text again for each. A paste over a large copied text shows the memory the save
// and the put-back take beside the text's size: at the peak, and while the text is held afterwards.
// Needs a display: run it through
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_save
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/x11/x11_selection.h"
#include "bench/proc_memory.h"
#include "core/paste/holder_document.h"
#include "core/paste/paste_once.h"

extern char** environ;

namespace {

// xclip offering `text` on CLIPBOARD until it is stopped.
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // In the foreground xclip reports every request it serves.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>("xclip"), const_cast<char*>("-i"), const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-quiet"), nullptr};
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    std::string_view left = text;
    while (pid_ > 0 && !left.empty()) {
      ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n + 32);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the copied text\n";
  s.resize(n);
  return s;
}

struct Rig {
  std::unique_ptr<XclipOwner> owner;
  std::unique_ptr<talvex::X11Clipboard> clipboard;
  std::string error;
  std::size_t size = 0;

  explicit Rig(std::size_t bytes) : size(bytes) {
    if (!std::getenv("DISPLAY")) {
      error = "needs a display (tests/env/run-in-env.sh --x11)";
      return;
    }
    talvex::ClipboardLimits limits;
    // A large text takes a while on a busy machine.
    limits.reply_wait = std::chrono::seconds(10);
    limits.whole_read_wait = std::chrono::seconds(120);
    auto opened = talvex::X11Clipboard::open(limits);
    if (!opened) {
      error = opened.error().full();
      return;
    }
    clipboard = std::move(*opened);
    owner = std::make_unique<XclipOwner>(big_text(bytes));
    if (!owner->started()) {
      error = "xclip did not start";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = clipboard->get_text();
      if (t && t->size() == bytes) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "xclip never offered the text";
  }
};

void BM_SaveByTargets(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  for (auto _ : state) {
    talvex::ClipboardContent saved = rig.clipboard->read_offered();
    if (!saved.text || saved.text->size() != rig.size || saved.html || saved.files || saved.image) {
      state.SkipWithError("the save is not the text alone");
      return;
    }
    benchmark::DoNotOptimize(saved);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.size));
}

void BM_SaveAskingForEveryKind(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto files = rig.clipboard->get_file_list();
    auto image = rig.clipboard->get_image();
    auto text = rig.clipboard->get_text();
    auto html = rig.clipboard->get_html();
    benchmark::DoNotOptimize(files);
    benchmark::DoNotOptimize(image);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.size));
}

// The chord goes nowhere: the paste's clipboard work is what is measured.
class NoKeys : public talvex::InputSimulatorPort {
 public:
  talvex::Result<void> press(talvex::SimKey) override { return {}; }
  talvex::Result<void> release(talvex::SimKey) override { return {}; }
  talvex::Result<void> click(talvex::SimKey) override { return {}; }
};

constexpr double kKibPerMib = 1024.0;

// One dictation pasted over xclip's large text: the text is saved, the dictation put on the
// clipboard and the saved text put back and held, as the paste worker does.
void BM_PasteOverLargeText(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  NoKeys keys;
  talvex::PasteEnv env{[] { return std::optional<std::uint32_t>{}; }, [] { return std::vector<std::string>{}; },
                       talvex::system_clock()};
  double peak_mib = 0, held_mib = 0;
  for (auto _ : state) {
    std::shared_ptr<const talvex::ClipboardContent> held;
    talvex::PasteContext ctx;
    ::malloc_trim(0);
    const long before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    auto pasted = talvex::paste_once(rig.clipboard.get(), &keys, "dictated", held, ctx, env);
    peak_mib = static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib;
    held_mib = static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib) / kKibPerMib;
    if (!pasted || !held || !held->text || held->text->size() != rig.size) {
      state.SkipWithError("the copied text was not put back");
      return;
    }
    // Another copy ends our offer, so the next round starts from nothing held.
    talvex::ClipboardContent small;
    small.text = "x";
    (void)rig.clipboard->set(small, talvex::Selection::Clipboard, false);
  }
  state.counters["text_MiB"] = static_cast<double>(rig.size) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["held_MiB"] = held_mib;
}

#ifdef TALVEX_EXE
// The holder process the program leaves at exit, handed a large text: its resident memory once it
// has answered "held" and serves the text, and its peak on the way there. The holder of a one-byte
// text gives the base to take off.
struct HolderMemory {
  long held_kib = 0;
  long peak_kib = 0;
};

std::optional<HolderMemory> hold(const std::string& text) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* args[] = {const_cast<char*>(TALVEX_EXE), const_cast<char*>("--hold-clipboard"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, TALVEX_EXE, &actions, nullptr, args, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  talvex::ClipboardContent content;
  content.text = text;
  const std::string input = talvex::holder_input(content);
  for (std::string_view left = input; pid > 0 && !left.empty();) {
    ssize_t n = ::write(in[1], left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  char answer[8] = {};
  const bool held = pid > 0 && ::read(out[0], answer, 5) == 5 && std::string_view(answer, 5) == "held\n";
  ::close(out[0]);
  std::optional<HolderMemory> m;
  if (held) m = HolderMemory{talvex::bench::pid_status_kib(pid, "VmRSS"), talvex::bench::pid_status_kib(pid, "VmHWM")};
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return m;
}

void BM_HolderOfLargeText(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  const std::string text = big_text(static_cast<std::size_t>(state.range(0)));
  HolderMemory base, large;
  for (auto _ : state) {
    auto b = hold("x");
    auto l = hold(text);
    if (!b || !l) {
      state.SkipWithError("the holder did not answer held");
      return;
    }
    base = *b;
    large = *l;
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["held_MiB"] = static_cast<double>(large.held_kib - base.held_kib) / kKibPerMib;
  state.counters["peak_MiB"] = static_cast<double>(large.peak_kib - base.peak_kib) / kKibPerMib;
}
#endif

}  // namespace

BENCHMARK(BM_PasteOverLargeText)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);
#ifdef TALVEX_EXE
BENCHMARK(BM_HolderOfLargeText)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);
#endif
BENCHMARK(BM_SaveByTargets)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveAskingForEveryKind)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);
