// What one page request costs (a brotli unpack every time, nothing cached), and assembling the
// application context at start-up.
#include <benchmark/benchmark.h>

#include "config/app_context.h"
#include "config/page_assets.h"

namespace {

// Assets and policy are fetched once before the loop, so the time covers only the serve_asset
// call; DoNotOptimize keeps its otherwise unused result from being dropped.
void BM_ServeIndex(benchmark::State& state) {
  auto assets = talvex::embedded_page_assets();
  auto policy = talvex::configured_content_security_policy();
  for (auto _ : state) benchmark::DoNotOptimize(talvex::serve_asset(assets, policy, "/"));
}
BENCHMARK(BM_ServeIndex);

void BM_ServeScript(benchmark::State& state) {
  auto assets = talvex::embedded_page_assets();
  auto policy = talvex::configured_content_security_policy();
  for (auto _ : state) benchmark::DoNotOptimize(talvex::serve_asset(assets, policy, "/app.js"));
}
BENCHMARK(BM_ServeScript);

// Same set-up as for "/" and "/app.js", so the three times differ only by the requested path.
void BM_ServeFallback(benchmark::State& state) {
  auto assets = talvex::embedded_page_assets();
  auto policy = talvex::configured_content_security_policy();
  for (auto _ : state) benchmark::DoNotOptimize(talvex::serve_asset(assets, policy, "/settings/general"));
}
BENCHMARK(BM_ServeFallback);

// Here embedded_page_assets() runs inside the loop, so each iteration pays for building its
// argument too, unlike the serve benchmarks above.
void BM_GeneratedContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(talvex::generated_context(talvex::embedded_page_assets()));
}
BENCHMARK(BM_GeneratedContext);

}  // namespace
