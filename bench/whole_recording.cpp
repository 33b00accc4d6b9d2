// Recognition of a whole recording as the dictation's fallback does it (the dictation port's
// transcribe_local), with the tiny generated model, on recordings of 1, 5 and 10 minutes of speech
// in 7 s stretches with 2 s pauses. Each run happens in a child process of its own, which loads the
// model first: the time is that of the recognition alone, and the memory is the child's peak
// resident set while recognising (peak_MB, the loaded model and the recording included) and how far
// recognising raised it above what was resident before (added_MB).
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app/dictation/app_dictation_ports.h"
#include "app/recognition/local_engine.h"
#include "app/state/shared.h"
#include "bench/speechlike.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

namespace fs = std::filesystem;

namespace {

struct NullApp final : talvex::AppHandle {
  void post_main(std::function<void()>) override {}
  void emit(std::string_view, std::string) override {}
  void show_window() override {}
  void refresh_tray() override {}
  void exit(int) override {}
};

// The tiny generated model and the model entry that lists its files, made once.
struct Rig {
  talvex::test::TempDir dir;
  talvex::ModelSpec spec{"tiny", "", {}};
  std::string error;

  Rig() {
    try {
      talvex::test::make_tiny_model(dir / "model");
      spec = talvex::test::spec_of(dir / "model");
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Kilobytes of the named line of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

std::vector<float> recording(std::size_t minutes) {
  std::vector<float> v = speechlike(minutes * 60 * 16000, 16000);
  for (std::size_t i = 0; i < v.size(); ++i)
    if ((i / 16000) % 9 >= 7) v[i] *= 0.003f;  // 7 s of speech, 2 s of pause
  return v;
}

struct ChildResult {
  double seconds = -1;
  long peak_kb = -1, loaded_kb = -1;
  std::size_t chars = 0;
};

// Loads the model and recognises the recording in a child; its figures come back through a pipe.
ChildResult run_in_child(const std::vector<float>& samples) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Every segment logs a line; the figures are what matters here.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDERR_FILENO);
    ChildResult r;
    auto engine = talvex::create_local_recognizer(rig().spec, rig().dir / "model", 1);
    if (engine) {
      const fs::path home = rig().dir / ("child-" + std::to_string(::getpid()));
      talvex::SharedInit init;
      init.reports_dir = home / "reports";
      init.recordings_dir = home / "recordings";
      auto shared = std::make_shared<talvex::Shared>(std::move(init));
      shared->set_recognizer(std::shared_ptr<talvex::Recognizer>(std::move(*engine)));
      NullApp app;
      talvex::AppDictationPorts ports(app, shared, talvex::Recorder{}, talvex::DictationDesktop{});
      (void)ports.transcribe_local(std::vector<float>(16000, 0.3f));  // the engine's first run warms it up
      // The peak so far is the model's loading; from here on it counts the recognition alone.
      // Freed heap goes back first, so memory the recognition reuses counts as added.
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      r.loaded_kb = status_kb("VmRSS");
      const auto t0 = std::chrono::steady_clock::now();
      auto text = ports.transcribe_local(samples);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.peak_kb = status_kb("VmHWM");
      r.chars = text ? text->size() : 0;
    }
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  if (pid < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return r;
}

void BM_WholeRecordingFallback(benchmark::State& state) {
  if (!rig().error.empty()) {
    state.SkipWithError(rig().error.c_str());
    return;
  }
  const auto samples = recording(static_cast<std::size_t>(state.range(0)));
  ChildResult last;
  for (auto _ : state) {
    last = run_in_child(samples);
    if (last.seconds < 0) {
      state.SkipWithError("the child did not recognise the recording");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["peak_MB"] = static_cast<double>(last.peak_kb) / 1024.0;
  state.counters["added_MB"] = static_cast<double>(last.peak_kb - last.loaded_kb) / 1024.0;
  state.counters["text_bytes"] = static_cast<double>(last.chars);
}
BENCHMARK(BM_WholeRecordingFallback)
    ->ArgName("minutes")
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
