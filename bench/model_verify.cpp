// SHA-256 of a model file: our reader against the system's sha256sum on the same 256 MiB file, both
// repeated in one process and as the first call of a fresh process against openssl's, and a whole
// verification of a model whose large file is trusted by verified.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/model/model_files.h"

using namespace talvex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 256ull * 1024 * 1024;

// Random content, so no file system shortcut (holes, compression) flatters either side. The folder
// goes when the program ends.
struct BenchDir {
  fs::path dir;
  BenchDir() {
    char tmpl[] = "/tmp/talvex-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& bench_file() {
  static const BenchDir folder;
  static const fs::path path = [] {
    fs::path p = folder.dir / "encoder.int8.onnx";
    std::ofstream f(p, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void BM_FileSha256(benchmark::State& state) {
  const fs::path& p = bench_file();
  for (auto _ : state) benchmark::DoNotOptimize(file_sha256_hex(p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Sha256sumCommand(benchmark::State& state) {
  const std::string cmd = "sha256sum '" + bench_file().string() + "'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char out[256];
    while (std::fgets(out, sizeof out, p)) {
    }
    ::pclose(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Runs body in a child process and adds the child's processor time to user and sys (seconds).
template <typename Body>
void in_child(benchmark::State& state, double& user, double& sys, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return state.SkipWithError("fork failed");
  int status = 0;
  struct rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return state.SkipWithError("child failed");
  user += static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  sys += static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

void report_cpu(benchmark::State& state, double user, double sys) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["user_s"] = user / n;
  state.counters["sys_s"] = sys / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The first call of a process, as at start-up: nothing is left warm from an earlier call.
void BM_FileSha256FirstCall(benchmark::State& state) {
  const fs::path& p = bench_file();
  double user = 0, sys = 0;
  for (auto _ : state) in_child(state, user, sys, [&] { return file_sha256_hex(p) ? 0 : 1; });
  report_cpu(state, user, sys);
}
BENCHMARK(BM_FileSha256FirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same file through `openssl dgst -sha256`, a process of its own each time.
void BM_OpensslDgstFreshProcess(benchmark::State& state) {
  const fs::path& p = bench_file();
  double user = 0, sys = 0;
  for (auto _ : state) {
    in_child(state, user, sys, [&] {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
      ::execlp("openssl", "openssl", "dgst", "-sha256", p.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  }
  report_cpu(state, user, sys);
}
BENCHMARK(BM_OpensslDgstFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

// An ordinary start: three small files hashed, the large one trusted by its stamp.
void BM_VerifyTrustedLargeFile(benchmark::State& state) {
  const fs::path& p = bench_file();
  const fs::path dir = p.parent_path();
  ModelSpec spec{"bench", "", {}};
  for (auto [name, size] : {std::pair{"tokens.txt", 93'939}, std::pair{"decoder.int8.onnx", 11'845'275},
                            std::pair{"joiner.int8.onnx", 6'355'277}}) {
    std::ofstream(dir / name, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
    spec.files.push_back({name, file_sha256_hex(dir / name).value(), static_cast<std::uint64_t>(size)});
  }
  spec.files.push_back({"encoder.int8.onnx", file_sha256_hex(p).value(), kFileBytes});
  if (!verify_model(spec, dir, false).value().empty()) state.SkipWithError("bench model does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(verify_model(spec, dir, false));
}
BENCHMARK(BM_VerifyTrustedLargeFile)->Unit(benchmark::kMillisecond);

}  // namespace
