/*
 * Downloads a model's files one after another, trying each source in turn until one delivers the
 * file. For each try a FileTry measures the ".part" file, asks for the rest and lets the HTTP
 * client call on_head once the reply starts and on_block for its data; these share the byte count
 * k_ and leave their reason for stopping in outcome_. download_model then hashes the finished
 * part, renames it and records it. The source that worked is asked first for the next file.
 * Failures of the network, disk and checksum all leave as a DownloadError.
 */
#include "core/model/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/model/model_files.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The file name is joined with a "/" of its own, so "a/b//" must become "a/b" to avoid a doubled
// slash.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Bytes already in ".part" files count as present. With 1,000 bytes in total and 400 present, the
// result is 600 + 52,428,800. The comparison keeps the unsigned subtraction from wrapping.
std::uint64_t missing_plus_margin(const ModelSpec& spec, const fs::path& folder) {
  const std::uint64_t total = spec.total_size();
  const std::uint64_t present = bytes_present(spec, folder);
  return (present < total ? total - present : 0) + kDownloadSpaceMargin;
}

// Size of a regular file, without following a link; none when there is no such file.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Owns one descriptor and closes it on the early returns. It cannot be copied, since two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The result of close(2), which on some file systems is where a full disk shows.
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a file another thread has just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One try of one file from one source.
class FileTry {
 public:
  // Apart from the part path and the plain values, the arguments are kept as references and must
  // outlive the try. done is the size of the files already finished and is added to the progress;
  // last selects the longer timeouts and switches off the speed check.
  FileTry(const ModelFile& file, const fs::path& folder, const std::string& base, bool last, std::uint64_t done,
          std::uint64_t total, const std::atomic<bool>& cancel, const DownloadProgress& progress,
          const DownloadTuning& tuning)
      : file_(file),
        folder_(folder),
        part_(folder / (file.name + kPartSuffix)),
        base_(base),
        last_(last),
        done_(done),
        total_(total),
        cancel_(cancel),
        progress_(progress),
        tuning_(tuning) {}

  // Success means only that the ".part" file has exactly the expected length; the caller checks
  // the digest. After a failed transfer the bytes stay on disk, so the next try, from whatever
  // source, can continue from them.
  std::expected<void, DownloadError> run() {
    k_ = 0;
    struct stat st {};
    if (::lstat(part_.c_str(), &st) == 0) {
      // A link in place of the ".part" file is removed, never written through.
      k_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : file_.size + 1;
    }
    // For a file of 1,000 bytes, a part of 400 is resumed, one of 1,000 is complete and one of
    // 1,001 is removed. Anything that is not a regular file was given size + 1 above and so lands
    // here too; remove deletes a link itself, not its target.
    if (k_ > file_.size) {
      std::error_code ec;
      fs::remove(part_, ec);
      if (ec) return std::unexpected(disk(ec));
      k_ = 0;
    }
    // An earlier run may have stopped between the last byte and the rename. There is nothing left
    // to request, and the caller goes straight on to the digest.
    if (k_ == file_.size) return {};

    HttpsClientOptions options;
    options.connect_timeout = last_ ? tuning_.last_connect_timeout : tuning_.connect_timeout;
    options.read_timeout = last_ ? tuning_.last_read_timeout : tuning_.read_timeout;
    options.trust_roots_pem = tuning_.trust_roots_pem;
    options.allow_loopback_http = tuning_.allow_loopback_http;
    options.receive_block = tuning_.block;
    HttpsClient client(options);

    HttpRequest request;
    request.url = base_ + "/" + file_.name;
    // With 400 bytes on disk this sends "bytes=400-": offsets count from 0, so 400 is the first
    // missing byte.
    if (k_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(k_) + "-");

    HttpBodySink sink;
    sink.on_head = [this](const HttpResponseHead& head) { return on_head(head); };
    sink.on_block = [this](std::span<const char> block) { return on_block(block); };
    auto result = client.stream(request, sink);
    // Looked at before the client's result: when a callback stopped the transfer, its reason, such
    // as a full disk or a cancel, is the one to report.
    if (outcome_) return std::unexpected(std::move(*outcome_));
    if (!result) {
      // Failures while reading the body are sorted by their network cause; earlier ones by whether
      // the server answered with a status.
      return std::unexpected(result.error().failure == HttpFailure::Body ? read_error(result.error())
                                                                         : http_error(result.error()));
    }
    if (!fd_) {
      // A reply that never reached on_head cannot succeed; treat it as a broken answer.
      return std::unexpected(DownloadError{DownloadError::Kind::Offline, "no reply body", 0, 0, 0});
    }
    // Closed by hand because the destructor would drop the error.
    if (fd_->close() != 0) return std::unexpected(disk(std::error_code(errno, std::system_category())));
    if (k_ != file_.size) return std::unexpected(size_mismatch());
    return {};
  }

 private:
  DownloadError disk(const std::error_code& ec) const {
    return disk_error(ec, file_.size + kDownloadSpaceMargin, folder_);
  }
  DownloadError size_mismatch() const {
    return {DownloadError::Kind::Offline,
            file_.name + ": got " + std::to_string(k_) + " bytes, expected " + std::to_string(file_.size), 0, 0, 0};
  }
  // Stores the reason and returns false, so a callback can end the transfer with "return
  // stop(...)".
  bool stop(DownloadError e) {
    outcome_ = std::move(e);
    return false;
  }
  void report() const {
    // Clamped because on_block reports before it rejects an oversized reply; the figure must not
    // pass this file's share of the total.
    if (progress_) progress_(done_ + std::min(k_, file_.size), total_);
  }

  bool on_head(const HttpResponseHead& head) {
    // Without 206 the server sends the whole file, whatever was asked.
    if (k_ > 0 && head.status != 206) k_ = 0;
    // k_ must be settled before this line: above 0 the new bytes are appended to the old ones, at
    // 0 the old content is cut away. O_NOFOLLOW makes the open fail if a link has appeared since
    // lstat looked.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (k_ > 0 ? O_APPEND : O_TRUNC);
    const int fd = ::open(part_.c_str(), flags, 0666);
    if (fd < 0) return stop(disk(std::error_code(errno, std::system_category())));
    fd_.emplace(fd);
    window_start_ = SteadyClock::now();
    // Starts at the resumed length, so that bytes from an earlier try do not count as speed.
    window_bytes_ = k_;
    if (cancel_.load()) return stop({DownloadError::Kind::Cancelled, "", 0, 0, 0});
    return true;
  }

  bool on_block(std::span<const char> block) {
    const char* p = block.data();
    std::size_t left = block.size();
    while (left > 0) {
      // write may take only part of the block, so the loop moves on by what was taken.
      const ssize_t n = ::write(fd_->get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return stop(disk(std::error_code(errno, std::system_category())));
      if (n == 0) return stop({DownloadError::Kind::Other, "failed to write whole buffer", 0, 0, 0});
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Raised only once the whole block is written. After a failure inside a block the file may be
    // longer than k_, which does no harm because the next try measures it again.
    k_ += block.size();
    report();
    // A server that sends more than the file holds is cut off at once, so it cannot fill the disk.
    if (k_ > file_.size) return stop(size_mismatch());
    // The last source is never dropped for being slow, as no other is left, and a file that is
    // already complete is not judged.
    if (!last_ && k_ < file_.size) {
      const auto now = SteadyClock::now();
      const auto elapsed = now - window_start_;
      // Checked only when a block arrives; a silent server is left to the read timeout. With the
      // defaults, 1,500,000 bytes in 15 seconds is 100,000 per second and gives way, while
      // 3,000,000 bytes is 200,000 and stays.
      if (elapsed >= tuning_.speed_window) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double rate = static_cast<double>(k_ - window_bytes_) / seconds;
        if (rate < static_cast<double>(tuning_.min_rate)) {
          return stop({DownloadError::Kind::Offline,
                       "transfer from " + base_ + " slower than " + std::to_string(tuning_.min_rate / 1000) + " KB/s",
                       0, 0, 0});
        }
        // A fresh window each time, so a fast beginning cannot hide a later slowdown.
        window_start_ = now;
        window_bytes_ = k_;
      }
    }
    if (cancel_.load()) return stop({DownloadError::Kind::Cancelled, "", 0, 0, 0});
    return true;
  }

  const ModelFile& file_;
  const fs::path& folder_;
  const fs::path part_;
  const std::string& base_;
  const bool last_;
  const std::uint64_t done_;
  const std::uint64_t total_;
  const std::atomic<bool>& cancel_;
  const DownloadProgress& progress_;
  const DownloadTuning& tuning_;

  // Length of the ".part" file as far as this try knows: first the size found on disk, then also
  // the blocks written.
  std::uint64_t k_ = 0;
  // Empty until on_head has opened the file, which is how run tells that no reply got that far.
  std::optional<Fd> fd_;
  SteadyClock::time_point window_start_{};
  std::uint64_t window_bytes_ = 0;
  std::optional<DownloadError> outcome_;
};

}  // namespace

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::Offline:
      return "no connection: " + text;
    case Kind::NoSpace:
      // Division by 1,048,576 rounds down: 52,428,800 bytes show as 50.
      return "not enough disk space: " + std::to_string(need / 1'048'576) + " MB needed, " +
             std::to_string(free / 1'048'576) + " MB free";
    case Kind::Http:
      return "server answered HTTP " + std::to_string(code);
    case Kind::Corrupt:
      return text + ": checksum mismatch";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Other:
      return text;
  }
  return text;
}

std::vector<std::string> download_sources(std::string_view source, const DownloadHosts& hosts) {
  if (!source.starts_with(kPublicModelHost)) return {trim_slashes(source)};
  const std::string_view tail = source.substr(kPublicModelHost.size());
  std::vector<std::string> out;
  // The order is the order of trying. Equal entries are kept once, so hosts A, B, A give A, B and
  // the same place is not asked twice.
  for (const std::string* base : {&hosts.public_host, &hosts.mirror, &hosts.ru_mirror}) {
    std::string entry = *base + std::string(tail);
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

DownloadError http_error(const HttpError& e) {
  if (e.failure == HttpFailure::Status) return {DownloadError::Kind::Http, "", 0, 0, e.status};
  return {DownloadError::Kind::Offline, e.message, 0, 0, 0};
}

// The kind affects the final report but not the next step: download_model moves on to another
// source after Offline and Other alike.
DownloadError read_error(const HttpError& e) {
  switch (e.cause) {
    case NetCause::TimedOut:
    case NetCause::ConnectionLost:
    case NetCause::Truncated:
      return {DownloadError::Kind::Offline, e.message, 0, 0, 0};
    default:
      return {DownloadError::Kind::Other, e.message, 0, 0, 0};
  }
}

DownloadError disk_error(const std::error_code& ec, std::uint64_t need, const fs::path& folder) {
  if (ec == std::errc::no_space_on_device) {
    return {DownloadError::Kind::NoSpace, "", need, free_space(folder).value_or(0), 0};
  }
  return {DownloadError::Kind::Other, ec.message(), 0, 0, 0};
}

// need covers what the whole model still lacks, whereas FileTry reports the size of its one file
// plus the margin.
DownloadError space_error(const std::error_code& ec, const ModelSpec& spec, const fs::path& folder) {
  return disk_error(ec, missing_plus_margin(spec, folder), folder);
}

DownloadError other_error(std::string text) { return {DownloadError::Kind::Other, std::move(text), 0, 0, 0}; }

std::expected<void, DownloadError> download_model(const ModelSpec& spec, const fs::path& folder,
                                                  const std::atomic<bool>& cancel, const DownloadProgress& progress,
                                                  const DownloadHosts& hosts, const DownloadTuning& tuning) {
  const std::vector<std::string> sources = download_sources(spec.source, hosts);
  const std::uint64_t total = spec.total_size();
  auto report = [&](std::uint64_t done) {
    if (progress) progress(done, total);
  };

  std::error_code ec;
  // Comes before the space check, because statvfs needs a folder that exists.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(space_error(ec, spec, folder));

  // When the free space cannot be read, the download goes ahead and a full disk shows up while
  // writing.
  if (const auto free = free_space(folder)) {
    const std::uint64_t present = bytes_present(spec, folder);
    const std::uint64_t need = missing_plus_margin(spec, folder);
    // The first test lets a complete model through even when the margin no longer fits on the
    // disk.
    if (present < total && *free < need) {
      return std::unexpected(DownloadError{DownloadError::Kind::NoSpace, "", need, *free, 0});
    }
  }

  std::uint64_t done = 0;
  std::size_t start = 0;
  for (const ModelFile& file : spec.files) {
    const fs::path final_path = folder / file.name;
    // A missing file yields an empty optional, which equals no size. Only the length is compared
    // here; the content is not hashed again.
    if (regular_size(final_path) == file.size) {
      done += file.size;
      report(done);
      continue;
    }
    if (sources.empty()) return std::unexpected(DownloadError{DownloadError::Kind::Offline, "all model mirrors failed", 0, 0, 0});

    const std::size_t n = sources.size();
    std::optional<DownloadError> last_error;
    std::optional<std::size_t> succeeded;
    for (std::size_t t = 1; t <= n; ++t) {
      // With three sources and start 1 the order is 1, 2, 0. The try with t == n is the patient
      // one, whichever source it falls on.
      const std::size_t index = (start + t - 1) % n;
      const std::string base = trim_slashes(sources[index]);
      FileTry attempt(file, folder, base, t == n, done, total, cancel, progress, tuning);
      auto outcome = attempt.run();
      if (outcome) {
        succeeded = index;
        break;
      }
      // Another source would not help against a full disk, and a cancel must end everything at
      // once.
      if (outcome.error().kind == DownloadError::Kind::NoSpace || outcome.error().kind == DownloadError::Kind::Cancelled) {
        return std::unexpected(outcome.error());
      }
      last_error = outcome.error();
    }
    // Each failed try has set last_error, so it holds the error of the source tried last.
    if (!succeeded) return std::unexpected(*last_error);

    const fs::path part = folder / (file.name + kPartSuffix);
    auto digest = file_sha256_hex(part, /*no_follow=*/true);
    if (!digest) return std::unexpected(other_error(digest.error().full()));
    if (*digest != file.sha256) {
      // Left in place, the part would have the full length, and the next run would skip the
      // transfer and fail on the same bytes again.
      fs::remove(part, ec);
      return std::unexpected(DownloadError{DownloadError::Kind::Corrupt, file.name, 0, 0, 0});
    }
    // Both paths are in one folder, so the rename swaps the file in whole: the final name never
    // shows a half-written download.
    fs::rename(part, final_path, ec);
    if (ec) return std::unexpected(space_error(ec, spec, folder));
    // Must follow the rename, since it takes the stamp of the file under its final name.
    record_verified(folder, file.name);
    done += file.size;
    report(done);
    start = *succeeded;
  }
  return {};
}

}  // namespace talvex
