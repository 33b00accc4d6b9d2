// How long hostile local clients can hold the sign-in receiver: the time a cancelled wait takes to
// end while a client trickles bytes, and the delay idle or trickling connections put in front of
// the real callback. Each case runs once with manual timing (seconds of wall time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/net/loopback_receiver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends one byte every `every` until `stop` or `lasting` has passed.
void trickle(std::uint16_t port, std::chrono::milliseconds every, std::chrono::milliseconds lasting,
             const std::atomic<bool>& stop) {
  const int fd = connect_to(port);
  if (fd < 0) return;
  const auto end = Clock::now() + lasting;
  while (!stop && Clock::now() < end) {
    if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) break;
    for (auto slept = 0ms; slept < every && !stop; slept += 50ms) std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
}

// A 3 s wait, cancelled at 1 s while a client trickles a byte every second (for at most 30 s).
void BM_CancelWhileTrickled(benchmark::State& state) {
  for (auto _ : state) {
    auto listener = talvex::bind_loopback();
    if (!listener) {
      state.SkipWithError("no listener");
      return;
    }
    const std::uint16_t port = listener->port();
    std::atomic<std::uint64_t> cancel{1};
    std::atomic<bool> stop{false};
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [&] {
      return talvex::wait_for_callback(*listener, "state", 3s, talvex::PageLang::en, cancel, 1);
    });
    std::thread client(trickle, port, 1000ms, 30000ms, std::cref(stop));
    std::this_thread::sleep_for(1s);
    cancel.fetch_add(1);
    waiting.wait();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    client.join();
    state.SetIterationTime(took);
    state.counters["ended_after_s"] = took;
  }
}
BENCHMARK(BM_CancelWhileTrickled)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Six connections open first (idle, or trickling a byte a second for at most 60 s), then the real
// callback: the time from its request to the end of the wait.
void callback_delay(benchmark::State& state, bool trickling) {
  for (auto _ : state) {
    auto listener = talvex::bind_loopback();
    if (!listener) {
      state.SkipWithError("no listener");
      return;
    }
    const std::uint16_t port = listener->port();
    std::atomic<std::uint64_t> cancel{1};
    std::atomic<bool> stop{false};
    auto waiting = std::async(std::launch::async, [&] {
      return talvex::wait_for_callback(*listener, "state", 300s, talvex::PageLang::en, cancel, 1);
    });
    std::vector<std::thread> tricklers;
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i) {
      if (trickling) tricklers.emplace_back(trickle, port, 1000ms, 60000ms, std::cref(stop));
      else idle.push_back(connect_to(port));
    }
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    const int fd = connect_to(port);
    const std::string req = "GET /callback?app_state=state&grant=g HTTP/1.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto r = waiting.get();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : tricklers) t.join();
    for (int c : idle) ::close(c);
    ::close(fd);
    if (r.kind != talvex::CallbackOutcome::Grant) state.SkipWithError("no grant");
    state.SetIterationTime(took);
    state.counters["callback_after_s"] = took;
  }
}
void BM_CallbackBehindSixIdle(benchmark::State& state) { callback_delay(state, false); }
void BM_CallbackBehindSixTrickling(benchmark::State& state) { callback_delay(state, true); }
BENCHMARK(BM_CallbackBehindSixIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CallbackBehindSixTrickling)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
