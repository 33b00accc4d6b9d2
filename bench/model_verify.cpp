// SHA-256 of a model file: our reader against the system's sha256sum on the same 256 MiB file, and
// a whole verification of a model whose large file is trusted by verified.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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
