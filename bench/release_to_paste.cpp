// From the release of the dictation key to the text in the focused window, with the real workers:
// the recorder on the default microphone, the live local recogniser with the tiny generated model,
// the text clean-up and the paste worker on the X display, pasting into a window that holds the
// focus and reports every paste it receives. Needs a display, a sound server whose sink the
// microphone hears and the test helpers (built with the tests):
//   tests/env/run-in-env.sh --x11 --pulse -- build/bench/bench_release_to_paste
// Each iteration plays a spoken word into the sink while recording, then times the stages of the
// finish: recorder stop, final segment (joining the recogniser), post-processing, the paste call's
// return and the moment the target window has read the text (release -> text visible, the
// iteration's time). The same dictation over what the user had copied (a short text, a large photo)
// shows what the clipboard's save and put-back add to it, and what the paste worker holds afterwards.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/audio/recorder.h"
#include "app/paste/paste_worker.h"
#include "app/recognition/local_engine.h"
#include "app/recognition/local_worker.h"
#include "app/x11/x11_selection.h"
#include "bench/proc_memory.h"
#include "core/text/postprocess.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A window that takes the input focus and prints a line for each paste it reads ("paste <chord>
// <text>"); a reader thread stamps every line the moment it arrives.
class PasteTarget {
 public:
  explicit PasteTarget(const std::string& helper) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args = {const_cast<char*>(helper.c_str()), const_cast<char*>("talvexbench"),
                               const_cast<char*>("TalvexBench"), nullptr};
    if (posix_spawn(&pid_, helper.c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }
  ~PasteTarget() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();  // the pipe ends with the window
  }

  // Waits up to the deadline until the target has printed more than `seen` lines starting with
  // prefix; the arrival time of the next one.
  std::optional<Clock::time_point> wait_line(const std::string& prefix, std::size_t seen,
                                             std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, deadline, [&] {
      std::size_t n = 0;
      for (const auto& [when, line] : lines_)
        if (line.starts_with(prefix) && n++ == seen) at = when;
      return at.has_value() || closed_;
    });
    return at;
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : lines_) n += entry.second.starts_with(prefix);
    return n;
  }
  std::string last_line() {
    std::lock_guard lock(mutex_);
    return lines_.empty() ? "" : lines_.back().second;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        lines_.emplace_back(now, pending.substr(0, nl));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool closed_ = false;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Rig {
  fs::path dir;
  std::shared_ptr<talvex::Recognizer> engine;
  talvex::Recorder recorder;
  talvex::PasteSender paste;
  std::unique_ptr<PasteTarget> target;
  std::string error;

  Rig() {
    std::string tmpl = (fs::temp_directory_path() / "talvex-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    if (!std::getenv("DISPLAY")) {
      error = "needs a display and a sound server (tests/env/run-in-env.sh --x11 --pulse)";
      return;
    }
    const fs::path model = dir / "model";
    talvex::ModelSpec spec;
    try {
      talvex::test::make_tiny_model(model);
      spec = talvex::test::spec_of(model);
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    auto created = talvex::create_local_recognizer(spec, model, 2);
    if (!created) {
      error = created.error().full();
      return;
    }
    engine = std::move(*created);
    const std::string word = (dir / "word.wav").string(), speech = (dir / "speech.wav").string();
    if (!run("espeak-ng -w '" + word + "' hello") ||
        !run("sox '" + word + "' -r 48000 -c 2 '" + speech + "' norm -1 pad 0.5 0.2")) {
      error = "the speech fixture could not be made";
      return;
    }
    const fs::path helper = talvex::test::binary_dir() / "tests" / "paste_target_window";
    if (!fs::exists(helper)) {
      error = "the paste target helper is not built (build the tests)";
      return;
    }
    target = std::make_unique<PasteTarget>(helper.string());
    if (!target->wait_line("ready ", 0)) {
      error = "the paste target window did not come up";
      return;
    }
    recorder = talvex::spawn_recorder();
    paste = talvex::spawn_paste_thread();
    (void)talvex::postprocess_text("warm up", {}, true);  // the term set is built once per process
  }

  ~Rig() {
    target.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The stages of one dictation's finish, from the release of the key.
struct Finish {
  double stop_ms = 0, segment_ms = 0, clean_ms = 0, paste_ms = 0, visible_ms = 0;
  Finish& operator+=(const Finish& o) {
    stop_ms += o.stop_ms;
    segment_ms += o.segment_ms;
    clean_ms += o.clean_ms;
    paste_ms += o.paste_ms;
    visible_ms += o.visible_ms;
    return *this;
  }
};

// Records the spoken word and finishes the dictation as the dictation thread does: stop, recognise,
// clean up, paste (its return is the moment the dictation logs "pasted" and stops being busy). An
// error text when something failed.
std::string one_dictation(Rig& r, Finish& f) {
  auto [tx, rx] = talvex::make_channel<talvex::SampleChunk>();
  talvex::LocalWorker worker = talvex::spawn_local_worker(r.engine, std::move(rx));
  if (auto started = talvex::recorder_start(r.recorder, std::move(tx), std::chrono::nanoseconds(0), talvex::WavWriter{});
      !started)
    return started.error().full();
  run("paplay '" + (r.dir / "speech.wav").string() + "'");
  const std::size_t pastes_before = r.target->count("paste ");

  const auto released = Clock::now();
  auto recording = talvex::recorder_stop(r.recorder);
  const auto stopped = Clock::now();
  auto text = talvex::join_local_worker(std::move(worker));
  const auto recognised = Clock::now();
  if (!text || text->empty()) return text ? "nothing was recognised" : text.error().full();
  const std::string cleaned = talvex::postprocess_text(*text, {}, true);
  const auto clean = Clock::now();
  auto pasted = talvex::paste_text(r.paste, cleaned);
  const auto returned = Clock::now();
  if (!pasted) return pasted.error().msg;
  const auto visible = r.target->wait_line("paste ", pastes_before);
  if (!visible) return "the text never reached the target window";
  if (r.target->last_line().find(cleaned) == std::string::npos)
    return "the target window read something else: " + r.target->last_line();
  benchmark::DoNotOptimize(recording);
  f = {ms_between(released, stopped), ms_between(stopped, recognised), ms_between(recognised, clean),
       ms_between(released, returned), ms_between(released, *visible)};
  return "";
}

void report(benchmark::State& state, const Finish& sum) {
  const double n = static_cast<double>(state.iterations());
  state.counters["recorder_stop_ms"] = sum.stop_ms / n;
  state.counters["final_segment_ms"] = sum.segment_ms / n;
  state.counters["postprocess_ms"] = sum.clean_ms / n;
  state.counters["release_to_paste_returned_ms"] = sum.paste_ms / n;
  state.counters["release_to_text_visible_ms"] = sum.visible_ms / n;
}

void BM_ReleaseToPaste(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Finish sum;
  for (auto _ : state) {
    Finish f;
    if (auto error = one_dictation(r, f); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    sum += f;
    state.SetIterationTime(f.visible_ms / 1000);
  }
  report(state, sum);
}
// What the user had copied before the dictation: a short text, or a 3840x2160 photo-like PNG of
// about 13 MB (made once per run with ImageMagick), each served by xclip as another application would.
struct CopiedBefore {
  std::string target;  // xclip's -t
  std::string data;
};

const CopiedBefore* copied_before(Rig& r, bool photo) {
  static const CopiedBefore text{"UTF8_STRING", "a short text copied before the dictation"};
  static std::optional<CopiedBefore> picture;
  if (!photo) return &text;
  if (!picture) {
    const std::string file = (r.dir / "photo.png").string();
    if (!run("convert -size 3840x2160 plasma:fractal -depth 8 PNG24:'" + file + "'")) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    picture = CopiedBefore{"image/png", bytes.str()};
  }
  return &*picture;
}

// Whether xclip has taken the clipboard: the worker's own offer (its last put-back) lists text kinds too.
bool owner_offers(talvex::X11Clipboard& reader, const CopiedBefore& copied) {
  return talvex::test::wait_until([&] {
    if (copied.target == "UTF8_STRING") return reader.get_text() == copied.data;
    auto listed = reader.targets(talvex::Selection::Clipboard);
    return listed && std::find(listed->begin(), listed->end(), copied.target) != listed->end();
  });
}

// The same dictation over what the user had copied: the save, the put-back and what the paste worker
// holds afterwards (resident memory of this process, which runs the worker, against the same moment
// before the dictation; the worker holds a short text then). The clipboard afterwards must give back
// the copied bytes exactly.
void BM_ReleaseToPasteOverClipboard(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const CopiedBefore* copied = copied_before(r, state.range(0) != 0);
  if (!copied) {
    state.SkipWithError("the photo could not be made (ImageMagick's convert)");
    return;
  }
  auto reader = talvex::X11Clipboard::open();
  if (!reader) {
    state.SkipWithError(reader.error().full().c_str());
    return;
  }
  // Large buffers get mappings of their own, so a freed one leaves the resident set at once: the
  // malloc's default would keep a freed image's pages in the worker thread's arena, and the
  // resident set would no longer tell what is still held.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  Finish sum;
  double held_kib = 0, peak_kib = 0;
  std::size_t identical = 0;
  for (auto _ : state) {
    // Untimed: the worker pastes over a one-letter copy, so it holds nothing large before the run.
    {
      const CopiedBefore small{"UTF8_STRING", "x"};
      talvex::test::BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet"}, small.data);
      if (!owner_offers(**reader, small) || !talvex::paste_text(r.paste, "reset")) {
        state.SkipWithError("the paste over a one-letter copy failed");
        return;
      }
    }
    ::malloc_trim(0);
    const long before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    talvex::test::BackgroundProcess owner(
        {"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", copied->target}, copied->data);
    if (!owner_offers(**reader, *copied)) {
      state.SkipWithError("xclip never offered the copy");
      return;
    }
    Finish f;
    if (auto error = one_dictation(r, f); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    sum += f;
    state.SetIterationTime(f.paste_ms / 1000);
    peak_kib += static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib);
    ::malloc_trim(0);
    held_kib += static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib);
    identical += talvex::test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", copied->target}).out == copied->data;
  }
  report(state, sum);
  const double n = static_cast<double>(state.iterations());
  state.counters["copied_MiB"] = static_cast<double>(copied->data.size()) / (1 << 20);
  state.counters["held_MiB"] = held_kib / 1024 / n;
  state.counters["peak_MiB"] = peak_kib / 1024 / n;
  state.counters["comes_back_identical"] = static_cast<double>(identical) / n;
}

BENCHMARK(BM_ReleaseToPaste)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_ReleaseToPasteOverClipboard)
    ->ArgName("photo")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
