// The model download over loopback HTTPS against curl's own command-line tool fetching the same file
// from the same server in the same run: throughput of the transfer, CPU time of the downloading
// thread per GiB, and how far the peak resident memory grows during a download of 64 MiB and of
// 512 MiB (flat when the body goes straight to the file).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "core/model/model_download.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/test_util.h"

// POSIX leaves this declaration to the program; it is passed on so that curl starts with this
// process's environment.
extern char** environ;

using namespace talvex;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct Payload {
  fs::path path;
  std::size_t size = 0;
  std::string sha256;
};

// Random content written once per size, hashed while written.
struct Fixture {
  // The server is declared last and so destroyed first, before the map its handler reads through
  // this and before the folder holding the files it streams.
  test::TempDir dir;
  test::TestCertificates certs;
  std::map<std::string, Payload> files;
  std::unique_ptr<test::TestHttpServer> server;

  Fixture() {
    for (std::size_t mib : {64, 512}) {
      Payload p;
      p.size = mib * kMiB;
      p.path = dir / ("model-" + std::to_string(mib) + ".bin");
      std::ofstream f(p.path, std::ios::binary);
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      // Seeding with the size makes the content, and so the digest, the same in every run.
      std::mt19937_64 rng(mib);
      // 131072 words of 8 bytes make a 1 MiB block, so 64 blocks fill the 64 MiB file exactly and
      // the loop never writes past p.size.
      std::vector<std::uint64_t> block(1 << 17);
      for (std::size_t written = 0; written < p.size; written += block.size() * 8) {
        for (auto& w : block) w = rng();
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        EVP_DigestUpdate(ctx.get(), block.data(), block.size() * 8);
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx.get(), md, &len);
      static constexpr char kHex[] = "0123456789abcdef";
      for (unsigned i = 0; i < len; ++i) {
        const unsigned char b = md[i];
        // High half first, giving lowercase hex: the byte 0x3f becomes "3f".
        p.sha256.push_back(kHex[b >> 4]);
        p.sha256.push_back(kHex[b & 15]);
      }
      files[p.path.filename().string()] = p;
    }
    server = std::make_unique<test::TestHttpServer>(certs);
    // The server streams the file from disk, so its own memory does not grow with the size either.
    server->server().Get(R"(/m/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      // Each request opens its own descriptor, shared by the two lambdas below: the first reads
      // from it and the second closes it when the response is done. If the open fails, pread
      // returns -1 and the transfer is broken off.
      auto fd = std::make_shared<int>(::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC));
      res.set_content_provider(
          it->second.size, "application/octet-stream",
          [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Sends at most 256 KiB per call; the library calls again with a later offset until
            // the whole size is sent. pread takes that offset directly, so no file position has to
            // be kept.
            std::string buf(std::min<std::size_t>(length, 256 * 1024), '\0');
            const ssize_t n = ::pread(*fd, buf.data(), buf.size(), static_cast<off_t>(offset));
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<std::size_t>(n));
          },
          [fd](bool) { ::close(*fd); });
    });
    server->start();
    // curl takes its trusted certificate as a file path, while the download under test gets the
    // same PEM as text.
    std::ofstream(dir / "ca.pem") << certs.ca_pem();
  }
};

// Built on first use and kept until the process exits, so the 576 MiB of files are written and
// hashed once for all benchmarks and repetitions.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Counts user and system time of the calling thread alone, which leaves out the server's own
// threads.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident set since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; stol skips the blanks after it and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}
// On Linux, writing 5 here sets the peak back to the current resident size. Without it, a 64 MiB
// run after a 512 MiB one would report the larger run's peak.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ModelDownload(benchmark::State& state) {
  Fixture& f = fixture();
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const Payload& p = f.files.at("model-" + std::to_string(mib) + ".bin");
  ModelSpec spec{"bench", std::string(kPublicModelHost) + "/m", {{p.path.filename().string(), p.sha256, p.size}}};
  DownloadTuning tuning;
  tuning.trust_roots_pem = f.certs.ca_pem();
  const DownloadHosts hosts{f.server->base(), f.server->base(), f.server->base()};
  const fs::path folder = f.dir / "download";
  std::atomic<bool> cancel{false};
  double transfer_s = 0, cpu_s = 0;
  long rss_growth_kib = 0;
  for (auto _ : state) {
    // Removes what the previous run downloaded, so that every run starts from no files.
    fs::remove_all(folder);
    reset_peak_rss();
    const long rss_before = current_rss_kib();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point transferred = start;
    const double cpu_start = thread_cpu_seconds();
    double cpu_transfer = 0;
    auto result = download_model(spec, folder, cancel, [&](std::uint64_t done, std::uint64_t total) {
      // The last byte of the body, before the digest is checked.
      if (done == total && transferred == start) {
        // While transferred still equals start, the end has not been recorded, so a repeated final
        // progress call cannot move it. The CPU difference holds only if this callback runs on the
        // thread that took cpu_start.
        transferred = std::chrono::steady_clock::now();
        cpu_transfer = thread_cpu_seconds() - cpu_start;
      }
    }, hosts, tuning);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    transfer_s = std::chrono::duration<double>(transferred - start).count();
    cpu_s = cpu_transfer;
    // Resident memory is that of the whole process, so buffers of the server running in it count
    // too.
    rss_growth_kib = peak_rss_kib() - rss_before;
    state.SetIterationTime(transfer_s);
  }
  state.counters["MiB_per_s"] = static_cast<double>(mib) / transfer_s;
  // Scales to 1024 MiB: 0.5 s of CPU for 512 MiB gives 1.0 s per GiB.
  state.counters["cpu_s_per_GiB"] = cpu_s * 1024.0 / static_cast<double>(mib);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_growth_kib) / 1024.0;
}

// curl's command-line tool into a file, from the same server.
void BM_CurlCommandLine(benchmark::State& state) {
  Fixture& f = fixture();
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string name = "model-" + std::to_string(mib) + ".bin";
  const std::string out = (f.dir / "curl-out.bin").string();
  const std::string ca = (f.dir / "ca.pem").string();
  const std::string url = f.server->base() + "/m/" + name;
  double seconds = 0;
  for (auto _ : state) {
    // An old output file of the right size must not satisfy the size check below.
    fs::remove(out);
    std::vector<std::string> args = {"curl", "-s", "-f", "--cacert", ca, "-o", out, url};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn; the null pointer
    // ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl cannot start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Includes starting the process and waiting for its exit, whereas BM_ModelDownload stops its
    // clock at the last byte of the body.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != mib * kMiB) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["MiB_per_s"] = static_cast<double>(mib) / seconds;
}

}  // namespace

BENCHMARK(BM_CurlCommandLine)->Arg(512)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelDownload)->Arg(512)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
// The argument is a size in MiB and must be one that Fixture wrote, 64 or 512; for another,
// files.at throws.
BENCHMARK(BM_ModelDownload)->Arg(64)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
