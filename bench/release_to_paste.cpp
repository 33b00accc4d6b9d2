// From the release of the dictation key to the answered paste, with the real workers: the recorder
// on the default microphone, the live local recogniser with the tiny generated model, the text
// clean-up and the paste worker on the X display. Needs a display and a sound server whose sink the
// microphone hears:
//   tests/env/run-in-env.sh --x11 --pulse -- build/bench/bench_release_to_paste
// Each iteration plays a spoken word into the sink while recording, then times the stages of the
// finish: recorder stop, final segment (joining the recogniser), post-processing and paste.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/audio/recorder.h"
#include "app/paste/paste_worker.h"
#include "app/recognition/local_engine.h"
#include "app/recognition/local_worker.h"
#include "core/model/model_files.h"
#include "core/text/postprocess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Rig {
  fs::path dir;
  std::shared_ptr<talvex::Recognizer> engine;
  talvex::Recorder recorder;
  talvex::PasteSender paste;
  pid_t target = -1;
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
    if (!run("/usr/bin/python3 '" + std::string(TALVEX_SOURCE_DIR) + "/tests/fixtures/make_tiny_nemo_model.py' '" +
             model.string() + "'")) {
      error = "the tiny model could not be generated";
      return;
    }
    talvex::ModelSpec spec{"tiny", "", {}};
    for (const char* name : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"})
      spec.files.push_back({name, talvex::file_sha256_hex(model / name).value_or(""), fs::file_size(model / name)});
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
    // A window to paste into, with the focus, when the test helpers are built.
    const fs::path helper = fs::path(TALVEX_BINARY_DIR) / "tests" / "paste_target";
    if (fs::exists(helper)) {
      target = spawn({helper.string(), "--class", "TalvexBench"});
      for (int i = 0; i < 200 && !run("xdotool search --class TalvexBench windowfocus --sync"); ++i) ::usleep(50'000);
    }
    recorder = talvex::spawn_recorder();
    paste = talvex::spawn_paste_thread();
    (void)talvex::postprocess_text("warm up", {}, true);  // the term set is built once per process
  }

  ~Rig() {
    if (target > 0) {
      ::kill(target, SIGTERM);
      ::waitpid(target, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ReleaseToPaste(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  double stop_ms = 0, segment_ms = 0, clean_ms = 0, paste_ms = 0;
  for (auto _ : state) {
    auto [tx, rx] = talvex::make_channel<talvex::SampleChunk>();
    talvex::LocalWorker worker = talvex::spawn_local_worker(r.engine, std::move(rx));
    if (auto started = talvex::recorder_start(r.recorder, std::move(tx), std::chrono::nanoseconds(0), talvex::WavWriter{});
        !started) {
      state.SkipWithError(started.error().full().c_str());
      return;
    }
    run("paplay '" + (r.dir / "speech.wav").string() + "'");

    const auto released = Clock::now();
    auto recording = talvex::recorder_stop(r.recorder);
    const auto stopped = Clock::now();
    auto text = talvex::join_local_worker(std::move(worker));
    const auto recognised = Clock::now();
    if (!text || text->empty()) {
      state.SkipWithError(text ? "nothing was recognised" : text.error().full().c_str());
      return;
    }
    const std::string cleaned = talvex::postprocess_text(*text, {}, true);
    const auto clean = Clock::now();
    auto pasted = talvex::paste_text(r.paste, cleaned);
    const auto done = Clock::now();
    if (!pasted) {
      state.SkipWithError(pasted.error().msg.c_str());
      return;
    }
    benchmark::DoNotOptimize(recording);
    stop_ms += ms_between(released, stopped);
    segment_ms += ms_between(stopped, recognised);
    clean_ms += ms_between(recognised, clean);
    paste_ms += ms_between(clean, done);
    state.SetIterationTime(std::chrono::duration<double>(done - released).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["recorder_stop_ms"] = stop_ms / n;
  state.counters["final_segment_ms"] = segment_ms / n;
  state.counters["postprocess_ms"] = clean_ms / n;
  state.counters["paste_ms"] = paste_ms / n;
}
BENCHMARK(BM_ReleaseToPaste)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
