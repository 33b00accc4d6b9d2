/*
 * Measures the cost of pushing one fixed line to the log and of taking a snapshot after 300
 * pushes.
 */
#include <benchmark/benchmark.h>

#include "core/log/applog.h"

static void BM_ApplogPush(benchmark::State& state) {
  const std::string line = "talvex: hotkey: listener started on display :0";
  for (auto _ : state) talvex::applog_push(line);
}
BENCHMARK(BM_ApplogPush);

static void BM_ApplogSnapshot(benchmark::State& state) {
  // Filled before the timed loop, so pushes stay out of the measurement; the library may rerun
  // this function, pushing 300 more.
  for (int i = 0; i < 300; ++i) talvex::applog_push("talvex: report to ann@mail.example from /home/u/x " + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(talvex::applog_snapshot());
}
BENCHMARK(BM_ApplogSnapshot);
