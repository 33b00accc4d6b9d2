// The history commands that run on the main thread, through the command table: the list the page
// pulls and the deletion of the whole history.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "app/commands/command_table.h"
#include "core/audio/wav_file.h"
#include "core/history/history_store.h"

namespace {

namespace fs = std::filesystem;
using namespace talvex;

// Stands in for the application: work posted to the main thread runs at once on the calling
// thread, so it is finished when post_main returns, and the other calls do nothing.
class NullApp final : public AppHandle {
 public:
  void post_main(std::function<void()> fn) override { fn(); }
  void emit(std::string_view, std::string) override {}
  void show_window() override {}
  void refresh_tray() override {}
  void exit(int) override {}
};

class NullDesktop final : public CommandDesktop {
 public:
  void open_window(const std::string&) override {}
  void set_window_title(const std::string&, const std::string&) override {}
  void apply_autostart(bool) override {}
  void open_uri(const std::string&) override {}
  Result<void> copy_text(const std::string&) override { return {}; }
};

// Makes a new, uniquely named folder for one benchmark, which must remove it itself. Without a
// folder there is nothing to measure, so failure ends the process.
fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "talvex-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// n dictations as a long history leaves them: a record and a recording each (short ones: removing a
// file costs about the same whatever its length).
void fill_history(const fs::path& dir, int n) {
  const std::vector<float> audio(1'600, 0.1f);
  for (int i = 0; i < n; ++i) {
    const std::int64_t ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
    const std::string id = std::to_string(ms);
    save_history_entry(dir, Entry{id, ms / 1000, 4.0, EntryStatus::Ok,
                                  "a dictated sentence of ordinary length, with some words in it", std::nullopt});
    // The recording takes the id of its record as its file name, so i = 0 gives 1700000000000.wav
    // beside that record.
    auto fd = create_wav_file(dir / (id + ".wav"));
    if (!fd) std::abort();
    WavWriter w{0, *fd};
    append_wav_samples(w, audio);
    close_wav_writer(w);
  }
}

// Members are destroyed in reverse order: the runtime goes first, while the shared state and the
// app that it was used with still exist.
struct Bench {
  explicit Bench(const fs::path& dir) {
    SharedInit init;
    init.reports_dir = dir / "reports";
    init.recordings_dir = dir / "recordings";
    shared = std::make_shared<Shared>(std::move(init));
    runtime = std::make_unique<CommandRuntime>(shared, std::make_unique<NullDesktop>(), CommandServices{});
  }
  // Sends one command with empty arguments and returns its reply. The box is read as soon as
  // dispatch_command returns, so this suits commands that reply before then; a later reply would
  // leave an empty string here. The callback shares ownership of the box, so it stays valid
  // however long the reply object lives.
  Json call(const std::string& name) {
    auto box = std::make_shared<std::string>();
    CommandReply reply(std::make_shared<CommandReply::State>(name, [box](std::string env) { *box = std::move(env); }));
    runtime->dispatch_command(app, CommandCall{name, Json::object(), "main"}, reply);
    return Json(*box);
  }
  NullApp app;
  std::shared_ptr<Shared> shared;
  std::unique_ptr<CommandRuntime> runtime;
};

void BM_HistoryListCommand(benchmark::State& state) {
  const fs::path dir = temp_folder();
  fs::create_directories(dir / "recordings");
  fill_history(dir / "recordings", static_cast<int>(state.range(0)));
  // The records and recordings are on disk before the runtime is built, and neither step is timed.
  Bench b(dir);
  for (auto _ : state) benchmark::DoNotOptimize(b.call("history_list"));
  fs::remove_all(dir);
}
BENCHMARK(BM_HistoryListCommand)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->DisplayAggregatesOnly(true);

void BM_HistoryDeleteAllCommand(benchmark::State& state) {
  const fs::path dir = temp_folder();
  Bench b(dir);
  for (auto _ : state) {
    // A deletion uses up its history, so each iteration needs a fresh one; the pause keeps the
    // writing of thousands of files out of the result.
    state.PauseTiming();
    fs::create_directories(dir / "recordings");
    fill_history(dir / "recordings", static_cast<int>(state.range(0)));
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.call("history_delete_all"));
  }
  fs::remove_all(dir);
}
// One iteration per repetition means one refill for each measured deletion, and the spread comes
// from the five repetitions.
BENCHMARK(BM_HistoryDeleteAllCommand)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(5)->DisplayAggregatesOnly(true);

}  // namespace
