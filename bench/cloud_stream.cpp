// The cloud stream's own cost, against a WebSocket server on the loopback interface:
//   - from handing a 100 ms audio chunk to the session until its frame reaches the server (the I/O
//     thread alternates 15 ms reads with the queued sends, so this is bounded by one read);
//   - the CPU time the I/O thread spends over 60 s of an idle, open stream.
// Run: build/bench/bench_cloud_stream
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/cloud/cloud_session.h"
#include "tests/support/ws_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace talvex;

// Arrival times of binary frames at the server.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
  Clock::time_point last;
};

std::expected<CloudSession, CloudError> start(std::uint16_t port) {
  return cloud_start("ws://127.0.0.1:" + std::to_string(port) + "/v1/stream", "tok", "en", 5s, nullptr, CloudLink{});
}

void BM_ChunkToServer(benchmark::State& state) {
  Arrivals arrivals;
  test::WsServer server([&](test::WsPeer& p) {
    (void)p.read();
    p.send_text(R"({"type":"ready","remaining_s":3600})");
    while (auto f = p.read()) {
      if (!f->binary) continue;
      std::lock_guard lock(arrivals.mu);
      ++arrivals.count;
      arrivals.last = Clock::now();
      arrivals.cv.notify_all();
    }
  });
  auto session = start(server.port());
  if (!session) {
    state.SkipWithError(describe_cloud_error(session.error()).c_str());
    return;
  }
  const std::vector<float> chunk(1600, 0.25f);
  // The first chunk waits for ready; the measurement starts after it.
  cloud_send_audio(*session, chunk);
  {
    std::unique_lock lock(arrivals.mu);
    arrivals.cv.wait_for(lock, 10s, [&] { return arrivals.count >= 1; });
  }
  std::vector<double> ms;
  for (auto _ : state) {
    std::uint64_t before;
    {
      std::lock_guard lock(arrivals.mu);
      before = arrivals.count;
    }
    const auto t0 = Clock::now();
    cloud_send_audio(*session, chunk);
    std::unique_lock lock(arrivals.mu);
    arrivals.cv.wait_for(lock, 10s, [&] { return arrivals.count > before; });
    const double d = std::chrono::duration<double>(arrivals.last - t0).count();
    lock.unlock();
    state.SetIterationTime(d);
    ms.push_back(d * 1000.0);
    // Chunks come every 100 ms in a dictation; a short random gap samples every phase of the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + (ms.size() * 7919) % 17000));
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ChunkToServer)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

// utime + stime of the thread with this kernel name, in seconds.
double thread_cpu_seconds(const std::string& comm) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream c(task.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm) continue;
    std::ifstream s(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(s)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

void BM_IdleIoThreadCpu(benchmark::State& state) {
  test::WsServer server([&](test::WsPeer& p) {
    (void)p.read();
    p.send_text(R"({"type":"ready","remaining_s":3600})");
    while (p.read()) {
    }
  });
  for (auto _ : state) {
    auto session = start(server.port());
    if (!session) {
      state.SkipWithError(describe_cloud_error(session.error()).c_str());
      return;
    }
    std::this_thread::sleep_for(200ms);
    const double before = thread_cpu_seconds(std::string(kCloudIoThreadName));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const double after = thread_cpu_seconds(std::string(kCloudIoThreadName));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["io_cpu_s"] = after - before;
    state.counters["io_cpu_percent"] = 100.0 * (after - before) / wall;
  }
}
BENCHMARK(BM_IdleIoThreadCpu)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
