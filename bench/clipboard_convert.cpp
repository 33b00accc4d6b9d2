// The clipboard save over large content of each kind the save converts: another client offers
// 200 MiB through INCR and `read_offered` reads and converts it. Shows how long the save takes (its
// deadline is 5 s), the memory above the resident size before it at its peak, and what was kept.
// - UTF8_STRING: the text as it is, the yardstick for the others;
// - text/html as UTF-16 with a byte-order mark, which is converted to UTF-8;
// - text/uri-list of long paths (kept) and of short ones (more paths than a list may hold);
// - a TARGETS answer of 200 MiB with a short text behind it (BM_SaveOverHugeTargets; its reader waits
//   up to 30 s for the answer and 60 s for the save, so the whole list is there to be read).
// xclip serves the kinds, tests/helpers/clipboard_owner the TARGETS answer.
// Needs a display and the tests' helpers: run it through
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_convert
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/x11/x11_selection.h"
#include "bench/proc_memory.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"

namespace {

constexpr double kKibPerMib = 1024.0;
constexpr std::size_t kSize = 200u << 20;

enum Kind { kUtf8, kHtmlUtf16, kLongPaths, kShortPaths };

std::string utf8_text(std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i) s += "<p>line " + std::to_string(i) + " caf\xc3\xa9 \xd0\xb4\xd0\xb0</p>\n";
  s.resize(n);
  return s;
}

// Little-endian UTF-16 with its byte-order mark, of mostly ASCII markup as browsers offer it.
std::string utf16_html(std::size_t n) {
  std::string s = "\xff\xfe";
  s.reserve(n + 64);
  const std::u16string unit = u"<p>caf\u00e9 \u0434\u0430 \u2014 line</p>\n";
  while (s.size() < n)
    for (char16_t c : unit) {
      s += static_cast<char>(c & 0xff);
      s += static_cast<char>(c >> 8);
    }
  s.resize(n & ~std::size_t{1});
  return s;
}

std::string uri_list(std::size_t n, std::size_t path_bytes) {
  std::string s;
  s.reserve(n + path_bytes + 64);
  for (std::size_t i = 0; s.size() < n; ++i) {
    std::string name = "/home/user/Pictures/IMG_" + std::to_string(i);
    if (name.size() < path_bytes) name.append(path_bytes - name.size(), 'x');
    s += "file://" + name + ".jpg\r\n";
  }
  return s;
}

struct Offer {
  const char* target;
  std::string data;
};

Offer offer_of(Kind kind) {
  switch (kind) {
    case kUtf8:
      return {"UTF8_STRING", utf8_text(kSize)};
    case kHtmlUtf16:
      return {"text/html", utf16_html(kSize)};
    case kLongPaths:
      return {"text/uri-list", uri_list(kSize, 3900)};
    case kShortPaths:
      break;
  }
  return {"text/uri-list", uri_list(kSize, 30)};
}

bool usable(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return false;
  }
  return true;
}

// Times one save and takes its peak above the resident size before it.
struct Measured {
  double save_s = 0, peak_mib = 0;
  talvex::ClipboardContent got;
};

Measured measure_save(talvex::X11Clipboard& clipboard) {
  Measured m;
  ::malloc_trim(0);
  const long before_kib = talvex::bench::self_status_kib("VmRSS");
  talvex::bench::reset_self_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  m.got = clipboard.read_offered();
  m.save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_mib = static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib;
  return m;
}

bool offers(talvex::X11Clipboard& clipboard, const std::string& target) {
  return talvex::test::wait_until(
      [&] {
        auto t = clipboard.targets(talvex::Selection::Clipboard);
        return t && std::find(t->begin(), t->end(), target) != t->end();
      },
      std::chrono::seconds(60));
}

// arg: Kind.
void BM_SaveConverts(benchmark::State& state) {
  if (!usable(state)) return;
  auto opened = talvex::X11Clipboard::open();
  if (!opened) {
    state.SkipWithError(opened.error().full().c_str());
    return;
  }
  auto& clipboard = **opened;
  const auto file = std::filesystem::temp_directory_path() / ("talvex-bench-convert-" + std::to_string(::getpid()));
  Offer offer = offer_of(static_cast<Kind>(state.range(0)));
  std::ofstream(file, std::ios::binary) << offer.data;
  const std::size_t offered = offer.data.size();
  offer.data = {};
  ::malloc_trim(0);
  talvex::test::BackgroundProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-t", offer.target, "-i",
                                         file.string()});
  if (!offers(clipboard, offer.target)) {
    std::filesystem::remove(file);
    state.SkipWithError("xclip never offered the data");
    return;
  }
  Measured m;
  double kept_mib = 0, kept_files = 0;
  for (auto _ : state) {
    m = measure_save(clipboard);
    state.PauseTiming();
    benchmark::DoNotOptimize(m.got);
    const std::size_t kept = (m.got.text ? m.got.text->size() : 0) + (m.got.html ? m.got.html->size() : 0);
    kept_mib = static_cast<double>(kept) / (1 << 20);
    kept_files = m.got.files ? static_cast<double>(m.got.files->size()) : 0;
    m.got = {};
    state.ResumeTiming();
  }
  std::filesystem::remove(file);
  state.counters["offered_MiB"] = static_cast<double>(offered) / (1 << 20);
  state.counters["save_s"] = m.save_s;
  state.counters["peak_MiB"] = m.peak_mib;
  state.counters["kept_MiB"] = kept_mib;
  state.counters["kept_files"] = kept_files;
}

// arg: atoms in the TARGETS answer.
void BM_SaveOverHugeTargets(benchmark::State& state) {
  if (!usable(state)) return;
  const auto helper = talvex::test::binary_dir() / "tests" / "clipboard_owner";
  if (!std::filesystem::exists(helper)) {
    state.SkipWithError("the clipboard owner helper is not built (build the tests)");
    return;
  }
  // The owner writes the whole list before it answers: a reader that gave up first would measure
  // nothing.
  talvex::ClipboardLimits patient;
  patient.reply_wait = std::chrono::seconds(30);
  patient.whole_read_wait = std::chrono::seconds(60);
  auto opened = talvex::X11Clipboard::open(patient);
  if (!opened) {
    state.SkipWithError(opened.error().full().c_str());
    return;
  }
  auto& clipboard = **opened;
  talvex::test::BackgroundProcess owner(
      {helper.string(), "--list", "UTF8_STRING", "--targets-length", std::to_string(state.range(0))}, "short text");
  if (!talvex::test::wait_until([&] { return owner.output() == "ready\n"; }, std::chrono::seconds(60))) {
    state.SkipWithError("the owner did not take the clipboard");
    return;
  }
  Measured m;
  for (auto _ : state) {
    m = measure_save(clipboard);
    state.PauseTiming();
    benchmark::DoNotOptimize(m.got);
    state.ResumeTiming();
  }
  state.counters["save_s"] = m.save_s;
  state.counters["peak_MiB"] = m.peak_mib;
  state.counters["text_kept"] = m.got.text == "short text" ? 1 : 0;
}

BENCHMARK(BM_SaveConverts)
    ->ArgName("kind")
    ->DenseRange(kUtf8, kShortPaths)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_SaveOverHugeTargets)
    ->Arg(kSize / 4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
