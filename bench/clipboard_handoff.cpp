// The clipboard's hand-off at exit, with the real paste worker and the real holder (the built program
// started as `--hold-clipboard`): what the user had copied is put back after a dictation, then the
// exit asks for the hand-off. Needs a display and the test helpers (built with the tests):
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_handoff
// Per content, one hand-off per repetition:
// - the iteration's time: the request (what SIGTERM makes the exit do) to the holder owning CLIPBOARD,
//   watched from a connection of the benchmark's own (not capped by the exit's 3 s wait; the counter
//   cut_by_exit says when the exit would have ended first); held: 0 when no holder owned it within
//   30 s (a holder whose input was cut short holds nothing), and then the time is those 30 s;
// - request_s: how long the request kept the exit (its wait ends after 3 s whatever happens);
// - handed: 1 when the log said "clipboard handed to the helper";
// - exit_peak_mib: the paste worker's process's peak resident set during the request, above what it
//   held before; holder_peak_mib: the holder's peak resident set once it holds.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/paste/paste_worker.h"
#include "bench/proc_memory.h"
#include "core/log/applog.h"
#include "tests/support/background_process.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the holder may take to own the clipboard.
constexpr std::chrono::seconds kHeldWait{30};

// The content a benchmark's argument names, made once: xclip's target and the bytes it serves.
struct Content {
  std::string target;
  std::string data;
};

enum Kind { kText1K, kText60M, kPhoto4K, kPhoto6000, kPngAtCap };

const Content& content(int kind) {
  static std::map<int, Content> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  Content c;
  switch (kind) {
    case kText1K: c = {"UTF8_STRING", std::string(1024, 't')}; break;
    case kText60M: {
      c.target = "UTF8_STRING";
      c.data.reserve(60u << 20);
      for (int i = 0; c.data.size() < (60u << 20); ++i) c.data += "line " + std::to_string(i) + " of a large copied text\n";
      break;
    }
    case kPhoto4K:
      c = {"image/png", talvex::test::convert_png({"-size", "3840x2160", "plasma:fractal", "-depth", "8", "PNG24:-"})};
      break;
    case kPhoto6000:
      c = {"image/png", talvex::test::convert_png({"-size", "6000x4000", "plasma:fractal", "-depth", "8", "PNG24:-"})};
      break;
    case kPngAtCap: c = {"image/png", talvex::test::black_png(8192, 8192)}; break;
  }
  return made.emplace(kind, std::move(c)).first->second;
}

// One paste worker for the whole run: the hand-off's sender can be registered only once.
talvex::PasteSender& worker() {
  static talvex::PasteSender tx = [] {
    auto s = talvex::spawn_paste_thread();
    talvex::register_paste_sender(s);
    return s;
  }();
  return tx;
}

xcb_window_t clipboard_owner(xcb_connection_t* c, xcb_atom_t clipboard) {
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
  xcb_window_t owner = r ? r->owner : XCB_NONE;
  std::free(r);
  return owner;
}

std::size_t handed_lines() {
  auto lines = talvex::applog_snapshot();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("talvex: clipboard handed to the helper") != std::string::npos;
  }));
}

void BM_HandOff(benchmark::State& state) {
  const Content& c = content(static_cast<int>(state.range(0)));
  if (c.data.empty()) return state.SkipWithError("the content could not be made");
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) return state.SkipWithError("no display");
  auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, 9, "CLIPBOARD"), nullptr);
  const xcb_atom_t clipboard = atom ? atom->atom : XCB_NONE;
  std::free(atom);
  ::signal(SIGPIPE, SIG_IGN);

  for (auto _ : state) {
    {
      // The user's copy, put back by the worker after a dictation: the worker then owns CLIPBOARD.
      talvex::test::BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", c.target},
                                            c.data);
      if (!talvex::test::wait_until([&] { return clipboard_owner(conn, clipboard) != XCB_NONE; }, std::chrono::seconds(60)))
        return state.SkipWithError("xclip did not take the clipboard");
      const xcb_window_t theirs = clipboard_owner(conn, clipboard);
      if (!talvex::paste_text(worker(), "dictated"))
        return state.SkipWithError("the paste failed");
      if (clipboard_owner(conn, clipboard) == theirs) return state.SkipWithError("nothing was put back");
    }
    const xcb_window_t ours = clipboard_owner(conn, clipboard);
    const std::size_t handed_before = handed_lines();
    const long rss_before = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();

    const auto start = Clock::now();
    Clock::time_point asked;
    std::thread exit_path([&] {
      talvex::request_clipboard_handoff(talvex::test::talvex_exe());
      asked = Clock::now();
    });
    std::optional<Clock::time_point> held;
    talvex::test::wait_until(
        [&] {
          const xcb_window_t now = clipboard_owner(conn, clipboard);
          if (now != ours && now != XCB_NONE) held = Clock::now();
          return held.has_value();
        },
        kHeldWait);
    exit_path.join();
    const double request_s = std::chrono::duration<double>(asked - start).count();
    const long exit_peak = talvex::bench::self_status_kib("VmHWM") - rss_before;
    long holder_peak = 0;
    for (pid_t child : talvex::bench::children_of(::getpid())) {
      holder_peak = std::max(holder_peak, talvex::bench::pid_status_kib(child, "VmHWM"));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // A holder given a short input holds nothing: its time counts as the whole wait.
    const double held_s = std::chrono::duration<double>(held ? *held - start : kHeldWait).count();
    state.SetIterationTime(held_s);
    state.counters["held"] = held.has_value();
    state.counters["request_s"] = request_s;
    state.counters["cut_by_exit"] = held_s > 3.0;
    state.counters["handed"] = handed_lines() > handed_before;
    state.counters["exit_peak_mib"] = static_cast<double>(exit_peak) / 1024.0;
    state.counters["holder_peak_mib"] = static_cast<double>(holder_peak) / 1024.0;
    state.counters["content_mib"] = static_cast<double>(c.data.size()) / (1 << 20);
  }
  xcb_disconnect(conn);
}

}  // namespace

BENCHMARK(BM_HandOff)
    ->ArgName("content")
    ->Arg(kText1K)
    ->Arg(kText60M)
    ->Arg(kPhoto4K)
    ->Arg(kPhoto6000)
    ->Arg(kPngAtCap)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
