#pragma once
// The updater: finds a newer release in the manifests of the update endpoints, streams its package
// into a private folder and verifies it against the release-signing key. Installing is a platform
// step and lives with the application.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/error.h"
#include "core/update/minisign.h"
#include "core/update/release_url.h"

namespace talvex {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How the updater reaches the network: HTTPS only, redirects only to HTTPS, a status of 400 or more
// reported as an error.
class ReleaseTransport {
 public:
  virtual ~ReleaseTransport() = default;
  // The whole body, refused when longer than max_bytes.
  virtual Result<std::string> get(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                                  std::size_t max_bytes) = 0;
  // The body chunk by chunk with the length the server announced, if any; a sink that answers false
  // ends the transfer, which then fails.
  using Sink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)>;
  virtual Result<void> get_stream(const std::string& url, const HttpHeaders& headers, std::chrono::seconds timeout,
                                  const Sink& sink) = 0;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // "{{target}}" and "{{arch}}" are filled in here
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch;                  // the build's processor architecture when empty
  std::optional<std::string> kind;   // "deb", "rpm" or "appimage": that kind's platform entry is preferred
  std::chrono::seconds timeout{120};
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::filesystem::path download_root;  // the temporary folder when empty
  HttpHeaders headers;

  static constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
};

// A newer release as the check found it; download and installation take everything they need from it.
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  ReleaseUrl download_url;
  std::string signature;
  std::string target;
  HttpHeaders headers;
  std::chrono::seconds timeout{120};
};

// A downloaded, verified package in a private folder of its own (mode 0700), removed with the
// handle. The open descriptor is what later steps read, so the bytes checked are the bytes used.
class DownloadedPackage {
 public:
  DownloadedPackage() = default;
  DownloadedPackage(std::filesystem::path dir, std::filesystem::path file, int fd, std::uint64_t size)
      : dir_(std::move(dir)), file_(std::move(file)), fd_(fd), size_(size) {}
  DownloadedPackage(DownloadedPackage&& o) noexcept { *this = std::move(o); }
  DownloadedPackage& operator=(DownloadedPackage&& o) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage() { release(); }

  const std::filesystem::path& path() const { return file_; }
  const std::filesystem::path& dir() const { return dir_; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  void set_size(std::uint64_t size) { size_ = size; }
  // Closes the file and removes the private folder.
  void release();

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class Updater {
 public:
  // Fails when there is no endpoint or the public key does not parse.
  static Result<Updater> make(UpdaterConfig config, std::shared_ptr<ReleaseTransport> transport);

  // Tries the endpoints in order; the first valid manifest decides. None when its version is not
  // newer than the running one.
  Result<std::optional<PendingUpdate>> check() const;

  using ChunkFn = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)>;
  // Streams the package into a private file, then verifies it. A signature failure's text contains
  // "signature".
  Result<DownloadedPackage> download(const PendingUpdate& release, const ChunkFn& on_chunk) const;
  // Verifies an open file against the release's signature.
  Result<void> verify(const PendingUpdate& release, int fd) const;

  const UpdaterConfig& config() const { return config_; }
  // The platform keys looked for in a manifest, most specific first.
  std::vector<std::string> platform_keys() const;

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, std::shared_ptr<ReleaseTransport> transport)
      : config_(std::move(config)), key_(key), transport_(std::move(transport)) {}

  UpdaterConfig config_;
  MinisignPublicKey key_;
  std::shared_ptr<ReleaseTransport> transport_;
};

// "x86_64", "aarch64", ...: the processor this program was built for.
std::string build_arch();

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

}  // namespace talvex
