// Signature check of a downloaded package of 64 MiB: the prehashed form streamed through BLAKE2b
// and the legacy form over a mapping of the file, against the system's minisign on the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/update/minisign.h"

using namespace talvex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackageBytes = 64ull * 1024 * 1024;

// A temporary directory with a package, a key pair and one signature of each form, all made by the
// minisign tool. Any failing command aborts the program, since no benchmark here could run without
// these files.
struct Fixture {
  fs::path dir;
  Fixture() {
    char tmpl[] = "/tmp/talvex-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The fixed seed gives the same package bytes in every run.
    std::mt19937_64 rng(7);
    std::string bytes(kPackageBytes, '\0');
    // Fills eight bytes per step; 64 MiB is a multiple of eight, so no tail is left as zeros.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // The temporary stream is closed at the end of this statement, so the whole package is on disk
    // before minisign reads it.
    std::ofstream(dir / "pkg", std::ios::binary) << bytes;
    const auto d = dir.string();
    if (std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec >/dev/null 2>&1 && " +
                     "minisign -S -s " + d + "/k.sec -x " + d + "/pre.minisig -m " + d + "/pkg >/dev/null 2>&1 && " +
                     "minisign -S -l -s " + d + "/k.sec -x " + d + "/leg.minisig -m " + d + "/pkg >/dev/null 2>&1")
                        .c_str()) != 0)
      std::abort();
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string text(const char* name) const {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Built on first use and shared by the three benchmarks, so the package is written and signed once
// per process and removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Reading the key, parsing the signature and opening the package come before the loop, so the
// timing covers verification alone. Both parsed values are dereferenced unchecked, which relies on
// the fixture's files being well formed.
void verify(benchmark::State& state, const char* sig_file) {
  auto& f = fixture();
  auto key = parse_minisign_public_key(f.text("k.pub"));
  auto sig = parse_minisign_signature(f.text(sig_file));
  const int fd = ::open((f.dir / "pkg").c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state)
    if (!verify_minisign_fd(fd, *sig, *key)) state.SkipWithError("verification failed");
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify(state, "pre.minisig"); }
void BM_VerifyLegacy(benchmark::State& state) { verify(state, "leg.minisig"); }

// The wall time includes starting a shell and the tool for each pass, unlike the in-process
// checks.
void BM_MinisignTool(benchmark::State& state) {
  auto& f = fixture();
  const auto d = f.dir.string();
  const std::string cmd = "minisign -Vq -p " + d + "/k.pub -x " + d + "/pre.minisig -m " + d + "/pkg";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

}  // namespace

BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
