/*
 * Times three operations on a dictation history kept in a real folder under the system's temporary
 * directory: listing n saved entries, saving one entry, and appending a chunk of samples to an
 * open WAV file. Each benchmark makes its own folder before the timed loop and removes it
 * afterwards, so no run sees files left by another.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "core/audio/wav_file.h"
#include "core/history/history_store.h"

namespace {

// A folder of n dictations as a month of heavy use leaves it: a record and a recording each.
std::filesystem::path make_history(int n) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvex-bench-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string must be writable and is used as
  // a path only after this call.
  if (!::mkdtemp(tmpl.data())) std::abort();
  std::filesystem::path dir = tmpl;
  for (int i = 0; i < n; ++i) {
    // Ids lie one minute apart, so no two entries share one: i = 2 gives 1700000120000 ms, or
    // 1700000120 s in the next field.
    const std::int64_t ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
    talvex::Entry e{std::to_string(ms), ms / 1000, 4.2, talvex::EntryStatus::Ok,
                    "a dictated sentence of ordinary length, with some words in it", std::nullopt};
    talvex::save_history_entry(dir, e);
  }
  return dir;
}

}  // namespace

static void BM_ListHistory(benchmark::State& state) {
  const auto dir = make_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(talvex::list_history_entries(dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListHistory)->Arg(100)->Arg(3000)->Unit(benchmark::kMillisecond);

static void BM_SaveEntry(benchmark::State& state) {
  const auto dir = make_history(0);
  talvex::Entry e{"1700000000000", 1700000000, 4.2, talvex::EntryStatus::Ok, "text", std::nullopt};
  // Only the first iteration saves into an empty folder; later ones save an id that was saved
  // before.
  for (auto _ : state) talvex::save_history_entry(dir, e);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveEntry)->Unit(benchmark::kMicrosecond);

// One recorder chunk (100 ms at 16 kHz) converted and appended.
static void BM_AppendChunk(benchmark::State& state) {
  const auto dir = make_history(0);
  auto fd = talvex::create_wav_file(dir / "r.wav");
  if (!fd) std::abort();
  talvex::WavWriter w{0, *fd};
  std::vector<float> chunk(1600, 0.25f);
  for (auto _ : state) {
    talvex::append_wav_samples(w, chunk);
    state.PauseTiming();
    ::lseek(w.fd, 44, SEEK_SET);  // keep the file small however many iterations run
    state.ResumeTiming();
  }
  talvex::close_wav_writer(w);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendChunk)->Unit(benchmark::kMicrosecond);
