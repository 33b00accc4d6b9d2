// The clipboard save while its owner floods: an owner that answers INCR and then appends to our
// property from several connections, never waiting to be asked (tests/helpers/clipboard_owner.cpp
// --flood). Shows how long the save takes (its deadline is 5 s), the memory it takes above the
// resident size before it at its peak, whether the owner was still flooding when it ended, and the
// bytes of text the save kept (a fragment of the flood is not the owner's text).
// An owner appending a few bytes at a time floods with events; one appending 4 or 64 KiB at a time
// with data, which the read limit (256 MiB) bounds, and keeps the server busy: each reply to our
// reads comes behind its appends. The flood stops after 60 s, which ends a save that
// waits for it.
// Needs a display and the tests' helpers: run it through
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_flood
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/x11/x11_selection.h"
#include "bench/proc_memory.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"

namespace {

constexpr double kKibPerMib = 1024.0;
constexpr auto kFloodLimit = std::chrono::seconds(60);

// args: flooding connections, bytes per append.
void BM_SaveWhileOwnerFloods(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  const auto helper = talvex::test::binary_dir() / "tests" / "clipboard_owner";
  if (!std::filesystem::exists(helper)) {
    state.SkipWithError("the clipboard owner helper is not built (build the tests)");
    return;
  }
  auto opened = talvex::X11Clipboard::open();
  if (!opened) {
    state.SkipWithError(opened.error().full().c_str());
    return;
  }
  auto& clipboard = **opened;
  double save_s = 0, peak_mib = 0, flooding = 0, kept_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string piece = "flood ";
    while (piece.size() < static_cast<std::size_t>(state.range(1))) piece += piece;
    piece.resize(static_cast<std::size_t>(state.range(1)));
    talvex::test::BackgroundProcess owner(
        {helper.string(), "--list", "UTF8_STRING", "--flood", std::to_string(state.range(0))}, piece);
    if (!talvex::test::wait_until([&] { return owner.output() == "ready\n"; })) {
      state.SkipWithError("the owner did not take the clipboard");
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool saved = false;
    std::thread stopper([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kFloodLimit, [&] { return saved; })) ::kill(owner.pid(), SIGKILL);
    });
    ::malloc_trim(0);
    const long before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    talvex::ClipboardContent got = clipboard.read_offered();
    save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    peak_mib = static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib;
    flooding = owner.running() ? 1 : 0;
    kept_bytes = got.text ? static_cast<double>(got.text->size()) : 0;
    {
      std::lock_guard lock(mu);
      saved = true;
    }
    cv.notify_all();
    stopper.join();
    benchmark::DoNotOptimize(got);
    state.ResumeTiming();
  }
  state.counters["save_s"] = save_s;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["flooding_after"] = flooding;
  state.counters["kept_bytes"] = kept_bytes;
}

BENCHMARK(BM_SaveWhileOwnerFloods)
    ->Args({4, 6})
    ->Args({8, 6})
    ->Args({16, 6})
    ->Args({4, 4096})
    ->Args({8, 4096})
    ->Args({16, 4096})
    ->Args({8, 65536})
    ->Args({16, 65536})
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
