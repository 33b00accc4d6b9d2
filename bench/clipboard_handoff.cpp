// The clipboard's hand-off at exit, with the real paste worker and the real holder (the built program
// started as `--hold-clipboard`): what the user had copied is put back after a dictation, then the
// exit asks for the hand-off. Needs a display and the test helpers (built with the tests):
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_handoff
// The rows (content:N), each content made once for the whole run:
//   0  a 1 KiB text;
//   1  a 60 MB text of numbered lines;
//   2  a 3840x2160 photo-like PNG (ImageMagick's plasma fractal);
//   3  a 6000x4000 photo-like PNG;
//   4  an 8192x8192 all-black PNG of a few kilobytes: the pixel cap reached by a tiny file;
//   5  a 120 MB text, made as the 60 MB one;
//   6  a 200 MB text, made as the 60 MB one;
//   7  an 8192x8192 PNG of RGB noise (~201 MB, deflate cannot shrink it), at the pixel cap (its
//      pixels are 256 MiB as RGBA).
// Per content, one hand-off per repetition:
// - the iteration's time: the request (what SIGTERM makes the exit do) to the holder owning CLIPBOARD,
//   watched from a connection of the benchmark's own (not capped by the exit's 3 s wait; the counter
//   cut_by_exit says when the exit would have ended first); held: 0 when no holder owned it within
//   30 s (a holder whose input was cut short holds nothing), and then the time is those 30 s;
// - request_s: how long the request kept the exit (its wait ends after 3 s whatever happens);
// - handed: 1 when the log said "clipboard handed to the helper" by the time the request returned
//   (the exit ends then, so a later line would never be written);
// - exit_peak_mib: the paste worker's process's peak resident set during the request, above what it
//   held before (the pages of a memory file it writes are the kernel's, not counted there);
//   holder_peak_mib: the holder's peak resident set, sampled while the benchmark waits and once
//   more when it ends the holder, so a holder that gave up before holding counts too.
#include <benchmark/benchmark.h>

#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/paste/clipboard_holder.h"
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

// New kinds go last: a row's number stays what it was in earlier results.
enum Kind { kText1K, kText60M, kPhoto4K, kPhoto6000, kPngAtCap, kText120M, kText200M, kNoisePngAtCap };

// Numbered lines, as a long log or listing copied whole.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of a large copied text\n";
  return out;
}

// An RGB PNG of seeded noise, written row by row with libpng: ImageMagick's pixel cache for 8192x8192
// is past its default resource policy. Unfiltered, since no filter helps noise and trying each one
// per row would only slow the making.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
  std::string out;
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  out.reserve(row.size() * height + (16u << 20));
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  // splitmix64: the same noise on every run, so results before and after a change compare.
  std::uint64_t state = 0x5eed;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < row.size(); i += 8) {
      std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      for (std::size_t b = 0; b < 8 && i + b < row.size(); ++b) row[i + b] = static_cast<png_byte>(z >> (8 * b));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

const Content& content(int kind) {
  static std::map<int, Content> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  Content c;
  switch (kind) {
    case kText1K: c = {"UTF8_STRING", std::string(1024, 't')}; break;
    case kText60M: c = {"UTF8_STRING", numbered_lines(60u << 20)}; break;
    case kText120M: c = {"UTF8_STRING", numbered_lines(120u << 20)}; break;
    case kText200M: c = {"UTF8_STRING", numbered_lines(200u << 20)}; break;
    case kPhoto4K:
      c = {"image/png", talvex::test::convert_png({"-size", "3840x2160", "plasma:fractal", "-depth", "8", "PNG24:-"})};
      break;
    case kPhoto6000:
      c = {"image/png", talvex::test::convert_png({"-size", "6000x4000", "plasma:fractal", "-depth", "8", "PNG24:-"})};
      break;
    case kPngAtCap: c = {"image/png", talvex::test::black_png(8192, 8192)}; break;
    case kNoisePngAtCap: c = {"image/png", noise_png(8192, 8192)}; break;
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

// A line of the benchmark's own in the log: what was logged after it is found by looking past it,
// which counting lines could not do once the log's ring is full.
std::string mark_log() {
  static int marks = 0;
  std::string mark = "bench: mark " + std::to_string(++marks);
  talvex::applog_push(mark);
  return mark;
}

bool logged_since(const std::string& mark, std::string_view words) {
  const auto lines = talvex::applog_snapshot();
  auto it = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) { return l.ends_with(" " + mark); });
  return std::any_of(lines.rbegin(), it, [&](const std::string& l) { return l.find(words) != std::string::npos; });
}

constexpr std::string_view kRestored = "talvex: clipboard restored (";
constexpr std::string_view kHanded = "talvex: clipboard handed to the helper";

// The holder's peak resident set in KiB, once it runs as the holder; 0 before (between spawn and exec
// the child still shares this process's memory, and would report this process's peak) and once it
// has ended.
long holder_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (cmdline.find(talvex::kHoldClipboardArg) == std::string::npos) return 0;
  return talvex::bench::pid_status_kib(pid, "VmHWM");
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
      // After a hand-off that was not held the worker still owns CLIPBOARD: xclip has taken it only
      // once the owner is neither nobody nor that one, else the paste would race xclip's claim.
      const xcb_window_t earlier = clipboard_owner(conn, clipboard);
      talvex::test::BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", c.target},
                                            c.data);
      if (!talvex::test::wait_until(
              [&] {
                const xcb_window_t now = clipboard_owner(conn, clipboard);
                return now != XCB_NONE && now != earlier;
              },
              std::chrono::seconds(60)))
        return state.SkipWithError("xclip did not take the clipboard");
      const xcb_window_t theirs = clipboard_owner(conn, clipboard);
      const std::string pasting = mark_log();
      if (!talvex::paste_text(worker(), "dictated"))
        return state.SkipWithError("the paste failed");
      // The worker owns CLIPBOARD with the dictated text even when it puts nothing back.
      if (clipboard_owner(conn, clipboard) == theirs || !logged_since(pasting, kRestored))
        return state.SkipWithError("nothing was put back");
    }
    const xcb_window_t ours = clipboard_owner(conn, clipboard);
    const std::string asking = mark_log();
    const long rss_before = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();

    const auto start = Clock::now();
    Clock::time_point asked;
    bool handed = false;
    std::thread exit_path([&] {
      talvex::request_clipboard_handoff(talvex::test::talvex_exe());
      asked = Clock::now();
      handed = logged_since(asking, kHanded);
    });
    std::optional<Clock::time_point> held;
    // The holder's peak is sampled while it runs: one that gives up (a short input, nothing to hold)
    // ends before the benchmark could read it, its reading of the input having cost that memory all
    // the same. The kernel's account of a reaped child is no use: a program started by vfork and exec
    // is charged the peak of the process it was started from.
    pid_t holder = 0;
    long holder_peak = 0;
    talvex::test::wait_until(
        [&] {
          if (holder == 0)
            if (auto children = talvex::bench::children_of(::getpid()); !children.empty()) holder = children.front();
          if (holder != 0) holder_peak = std::max(holder_peak, holder_peak_kib(holder));
          const xcb_window_t now = clipboard_owner(conn, clipboard);
          if (now != ours && now != XCB_NONE) held = Clock::now();
          return held.has_value();
        },
        kHeldWait);
    exit_path.join();
    const double request_s = std::chrono::duration<double>(asked - start).count();
    const long exit_peak = talvex::bench::self_status_kib("VmHWM") - rss_before;
    for (pid_t child : talvex::bench::children_of(::getpid())) {
      holder_peak = std::max(holder_peak, holder_peak_kib(child));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // A holder given a short input holds nothing: its time counts as the whole wait.
    const double held_s = std::chrono::duration<double>(held ? *held - start : kHeldWait).count();
    state.SetIterationTime(held_s);
    state.counters["held"] = held.has_value();
    state.counters["request_s"] = request_s;
    state.counters["cut_by_exit"] = held_s > 3.0;
    state.counters["handed"] = handed;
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
    ->Arg(kText120M)
    ->Arg(kText200M)
    ->Arg(kNoisePngAtCap)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
