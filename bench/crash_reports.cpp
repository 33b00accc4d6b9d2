// What crash reporting costs: a throw on a worker thread (whose stack is kept at the throw) beside
// one on a thread that keeps none, taking a stack, naming its frames, and building a crash report.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "core/diag/panic_report.h"
#include "core/runtime/stack_trace.h"
#include "core/runtime/throw_site.h"

namespace {

[[gnu::noinline]] void thrower(int depth) {
  if (depth == 0) throw std::runtime_error("bench");
  thrower(depth - 1);
  benchmark::ClobberMemory();
}

void BM_ThrowAndCatch(benchmark::State& state) {
  talvex::keep_throw_stacks(state.range(0) != 0);
  for (auto _ : state) {
    try {
      thrower(8);
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  talvex::keep_throw_stacks(false);
  state.SetLabel(state.range(0) ? "stack kept (worker)" : "no stack kept");
}
BENCHMARK(BM_ThrowAndCatch)->Arg(0)->Arg(1);

void BM_CaptureStack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(talvex::capture_stack());
}
BENCHMARK(BM_CaptureStack);

void BM_CrashReportFromStack(benchmark::State& state) {
  const auto context = talvex::diag_platform("0.1.20", std::string("abc1234"), "bench");
  const auto pcs = talvex::capture_stack();
  (void)talvex::symbolize_stack(pcs);  // the symbol tables load once per process
  for (auto _ : state) {
    const std::string trace = talvex::format_stack(pcs, talvex::symbolize_stack(pcs));
    benchmark::DoNotOptimize(talvex::build_panic_report(context, "cannot open 'x'", "a.cpp:1:1", "talvex-bench", trace, 0));
  }
}
BENCHMARK(BM_CrashReportFromStack)->Unit(benchmark::kMicrosecond);

}  // namespace
