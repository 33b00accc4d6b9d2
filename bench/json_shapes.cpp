// Reading 1 MiB JSON documents of different shapes: a flat array of numbers, an object of distinct
// member names (through the strict reader and the account reader), the same of names made to share
// one slot under the standard library's fixed-seed string hash, and an account reply that gives one
// member name over and over. Besides the time, each run reports the heap it held at its peak while
// reading and what the finished value holds, counted by the allocation hooks below.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/account/account_json.h"
#include "core/runtime/json.h"
#include "tests/support/colliding_names.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr std::size_t kSize = 1u << 20;

std::string flat_array() {
  std::string s = "[0";
  for (int i = 1; s.size() < kSize; ++i) s += "," + std::to_string(i);
  return s + "]";
}

std::string distinct_names() {
  std::string s = "{\"n0\":0";
  for (int i = 1; s.size() < kSize; ++i) s += ",\"n" + std::to_string(i) + "\":0";
  return s + "}";
}

// Names whose std::hash values agree in their low 32 bits; empty when this standard library's hash is
// another.
std::string colliding_names() {
  const auto names = talvex::test::names_colliding_in_std_hash(kSize / 8);
  if (names.empty()) return {};
  std::string s = "{";
  for (std::size_t i = 0; s.size() < kSize; ++i)
    s += (i ? "," : "") + talvex::dump_json(talvex::Json(names.at(i))) + ":0";
  return s + "}";
}

std::string one_name_repeated() {
  std::string s = R"({"access_token":"at","expires_in":60,"refresh_token":"rt")";
  while (s.size() < kSize) s += R"(,"x":0)";
  return s + "}";
}

template <class Read>
void run(benchmark::State& state, const std::string& text, Read read) {
  if (text.empty()) {
    state.SkipWithError("no document of this shape here");
    return;
  }
  long long extra = 0, value = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    g_peak = before;
    auto doc = read(text);
    if (!doc) {
      state.SkipWithError("the document did not read");
      return;
    }
    value = g_live.load() - before;
    extra = g_peak.load() - before - value;
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["value_KiB"] = static_cast<double>(value) / 1024;
  state.counters["peak_beyond_value_KiB"] = static_cast<double>(extra) / 1024;
}

auto strict = [](const std::string& t) { return talvex::parse_json_strict(t); };
auto account = [](const std::string& t) { return talvex::parse_account_json(t); };

void BM_FlatArray(benchmark::State& state) { run(state, flat_array(), strict); }
void BM_DistinctNamesStrict(benchmark::State& state) { run(state, distinct_names(), strict); }
void BM_DistinctNamesAccount(benchmark::State& state) { run(state, distinct_names(), account); }
void BM_CollidingNamesStrict(benchmark::State& state) { run(state, colliding_names(), strict); }
void BM_CollidingNamesAccount(benchmark::State& state) { run(state, colliding_names(), account); }
void BM_OneNameRepeatedAccount(benchmark::State& state) { run(state, one_name_repeated(), account); }

BENCHMARK(BM_FlatArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctNamesStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctNamesAccount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollidingNamesStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollidingNamesAccount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneNameRepeatedAccount)->Unit(benchmark::kMillisecond);

}  // namespace
