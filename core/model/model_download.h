#pragma once
// Fetching the model file by file: each into its ".part" file, resumed with a range request after any
// interruption, checked against its digest, then moved to its name and recorded in verified.json. A
// slow or broken source gives way to the next one; the last try of a file is the patient one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/model/model_table.h"
#include "core/net/https_client.h"

namespace talvex {

struct DownloadError {
  enum class Kind { Offline, NoSpace, Http, Corrupt, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string text;         // Offline, Other: the description; Corrupt: the file name
  std::uint64_t need = 0;   // NoSpace, bytes
  std::uint64_t free = 0;   // NoSpace, bytes
  std::uint16_t code = 0;   // Http

  // The English text for the log.
  std::string display() const;
  bool operator==(const DownloadError&) const = default;
};

// The three places the model's files are fetched from, each a scheme and host without a trailing "/".
struct DownloadHosts {
  std::string public_host;
  std::string mirror;
  std::string ru_mirror;
};

// The waits and limits of a download. The defaults are the product's; tests shrink them, and give
// their own trust roots and loopback servers.
struct DownloadTuning {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{15'000};
  std::chrono::milliseconds last_connect_timeout{20'000};
  std::chrono::milliseconds last_read_timeout{60'000};
  // A try that averages less than min_rate bytes per second over a window this long gives way.
  std::chrono::milliseconds speed_window{15'000};
  std::uint64_t min_rate = 150'000;
  std::size_t block = 262'144;
  std::string trust_roots_pem;
  bool allow_loopback_http = false;
};

inline constexpr std::uint64_t kDownloadSpaceMargin = 52'428'800;  // 50 MiB

using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The bases to try in order. A source on the public model host yields that host and the two mirrors,
// each with the same path; any other source is tried alone. The table always names the public host;
// the hosts say where its files are served, so a test build can serve them itself.
std::vector<std::string> download_sources(std::string_view source, const DownloadHosts& hosts);

std::expected<void, DownloadError> download_model(const ModelSpec& spec, const std::filesystem::path& folder,
                                                  const std::atomic<bool>& cancel, const DownloadProgress& progress,
                                                  const DownloadHosts& hosts, const DownloadTuning& tuning = {});

// How failures become download errors.
DownloadError http_error(const HttpError& e);
DownloadError read_error(const HttpError& e);
DownloadError disk_error(const std::error_code& ec, std::uint64_t need, const std::filesystem::path& folder);
DownloadError space_error(const std::error_code& ec, const ModelSpec& spec, const std::filesystem::path& folder);
DownloadError other_error(std::string text);

}  // namespace talvex
