// Processor time of the local recogniser, with the tiny generated model, at 1 thread and at 4 (the
// count the threads setting derives on an 8-core machine): per model load and per decode of one
// second of speech. ONNX Runtime's pool threads keep spinning for a while after every run, so each
// iteration waits until the process is idle again and counts the processor time of the whole
// process, spin included, beside the wall time of the call itself. sherpa-onnx 1.13.8 sets only the
// thread counts on its sessions; its C configuration has no field that reaches ONNX Runtime's
// "session.intra_op.allow_spinning", so the spinning is measured here rather than switched off.
// The counters are the figures; the Time column includes the waits for idleness.
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "app/recognition/local_engine.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_s() {
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Waits until the process has used no processor time for 50 ms in a row (the pool threads stopped
// spinning), at most two seconds.
void wait_idle() {
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  double last = process_cpu_s();
  while (Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = process_cpu_s();
    if (now - last < 0.002) return;
    last = now;
  }
}

// The tiny generated model and the model entry that lists its files.
struct Model {
  talvex::test::TempDir dir;
  talvex::ModelSpec spec{"tiny", "", {}};
  std::string error;
  Model() {
    try {
      talvex::test::make_tiny_model(dir.path());
      spec = talvex::test::spec_of(dir.path());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

Model& model() {
  static Model m;
  return m;
}

void BM_ModelLoadCpu(benchmark::State& state) {
  Model& m = model();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const auto threads = static_cast<unsigned>(state.range(0));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    wait_idle();
    const double cpu0 = process_cpu_s();
    const auto t0 = Clock::now();
    auto engine = talvex::create_local_recognizer(m.spec, m.dir.path(), threads);
    const auto t1 = Clock::now();
    if (!engine) return state.SkipWithError(engine.error().full().c_str());
    wait_idle();
    cpu += process_cpu_s() - cpu0;
    wall += std::chrono::duration<double>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_load"] = cpu / n;
  state.counters["wall_s_per_load"] = wall / n;
}
BENCHMARK(BM_ModelLoadCpu)->Arg(1)->Arg(4)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeCpu(benchmark::State& state) {
  Model& m = model();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  auto engine = talvex::create_local_recognizer(m.spec, m.dir.path(), static_cast<unsigned>(state.range(0)));
  if (!engine) return state.SkipWithError(engine.error().full().c_str());
  const auto speech = talvex::test::tone(1.0);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    wait_idle();
    const double cpu0 = process_cpu_s();
    const auto t0 = Clock::now();
    auto text = (*engine)->transcribe(speech);
    const auto t1 = Clock::now();
    if (!text) return state.SkipWithError(text.error().full().c_str());
    wait_idle();
    cpu += process_cpu_s() - cpu0;
    wall += std::chrono::duration<double>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_decode"] = cpu / n;
  state.counters["wall_s_per_decode"] = wall / n;
}
BENCHMARK(BM_DecodeCpu)->Arg(1)->Arg(4)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
