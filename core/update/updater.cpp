/*
 * Finds a newer release, downloads its package and checks the signature. make validates the
 * configuration once, and the later calls build on that. check asks the endpoints in order and
 * fills a PendingUpdate, which download takes along with a callback for progress. download writes
 * the package to a fresh private folder, verifies it through the same descriptor it wrote with,
 * and hands back a DownloadedPackage that holds the folder, the path and the open file.
 */
#include "core/update/updater.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime/fs.h"
#include "core/update/release_manifest.h"
#include "core/update/release_version.h"

namespace talvex {
namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Reads errno when called, so it must come right after the failed call, before any cleanup can
// change the value.
Error errno_error(std::string what) { return Error(std::move(what), {std::strerror(errno)}); }

// write may take only part of the data; the rest is sent in further rounds, and an interrupted
// call is repeated.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Chosen when the program is compiled, not from the running machine. The names become part of the
// platform keys and of endpoint addresses.
std::string build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// Frees what this object held before taking over the other's. The source's descriptor becomes -1
// and its folder path is emptied, because a later release() on it would otherwise close the file
// or delete the folder now held here.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& o) noexcept {
  if (this != &o) {
    release();
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    o.dir_.clear();
  }
  return *this;
}

void DownloadedPackage::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

Result<Updater> Updater::make(UpdaterConfig config, std::shared_ptr<ReleaseTransport> transport) {
  if (config.endpoints.empty()) return fail("the updater has no endpoints");
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  if (config.arch.empty()) config.arch = build_arch();
  // check() dereferences the parsed running version without a test and relies on this refusal.
  if (!parse_release_version(config.current_version))
    return fail("invalid running version " + config.current_version);
  return Updater(std::move(config), *key, std::move(transport));
}

std::vector<std::string> Updater::platform_keys() const {
  const std::string base = config_.target + "-" + config_.arch;
  // The most specific key comes first, for example linux-x86_64-deb and then linux-x86_64, as
  // parse_release_manifest takes the first one it finds.
  if (config_.kind) return {base + "-" + *config_.kind, base};
  return {base};
}

Result<std::optional<PendingUpdate>> Updater::check() const {
  const auto running = parse_release_version(config_.current_version);
  std::vector<std::string> failures;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url =
        replace_all(replace_all(endpoint, "{{target}}", config_.target), "{{arch}}", config_.arch);
    auto attempt = [&]() -> Result<std::optional<PendingUpdate>> {
      auto parsed = parse_release_url(url);
      if (!parsed) return std::unexpected(parsed.error());
      if (parsed->scheme != "https") return fail("the endpoint is not https");
      auto body = transport_->get(url, config_.headers, config_.timeout, kMaxManifestBytes);
      if (!body) return std::unexpected(body.error());
      auto manifest = parse_release_manifest(*body, platform_keys());
      if (!manifest) return std::unexpected(manifest.error());
      auto offered = parse_release_version(manifest->version);
      if (!offered) return std::unexpected(offered.error().wrap("the release manifest is invalid"));
      auto address = parse_release_url(manifest->url);
      if (!address) return std::unexpected(address.error().wrap("the release manifest is invalid"));
      if (address->scheme != "https") return fail("the release manifest names a package address that is not https");
      // This comparison comes last, so a broken manifest counts as a failure even when its version
      // is old. The empty result is a success: it means no update and ends the loop, and later
      // endpoints are not asked.
      if (compare_versions(*offered, *running) <= 0) return std::optional<PendingUpdate>();
      PendingUpdate p;
      p.version = manifest->version;
      p.notes = manifest->notes;
      p.pub_date = manifest->pub_date;
      p.download_url = *address;
      p.signature = manifest->signature;
      p.target = platform_keys().front();
      p.headers = config_.headers;
      p.timeout = config_.timeout;
      return std::optional<PendingUpdate>(std::move(p));
    };
    auto r = attempt();
    if (r) return r;
    failures.push_back(url + ": " + r.error().full());
  }
  return std::unexpected(Error("no endpoint gave a valid release manifest", std::move(failures)));
}

Result<void> Updater::verify(const PendingUpdate& release, int fd) const {
  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());
  return verify_minisign_fd(fd, *sig, key_);
}

Result<DownloadedPackage> Updater::download(const PendingUpdate& release, const ChunkFn& on_chunk) const {
  const std::string url = release.download_url.text();
  if (release.download_url.scheme != "https") return fail("refusing to download the package over " +
                                                          release.download_url.scheme + ": " + url);
  // Parsed before any folder or request is made, so a malformed signature costs no download.
  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());

  const fs::path root = config_.download_root.empty() ? fs::path(temp_dir()) : config_.download_root;
  std::string templ = (root / "talvex-update-XXXXXX").string();
  // mkdtemp replaces the X's in templ itself with a unique ending, which is why the text must be
  // writable and is used as the folder path afterwards.
  if (!::mkdtemp(templ.data())) return std::unexpected(errno_error("cannot create a folder for the package"));
  const fs::path file = fs::path(templ) / "package";
  // Opened for reading as well as writing because the signature check reads back through this
  // descriptor. O_EXCL and O_NOFOLLOW refuse a file or link already at that path.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The error is built before remove_all, which may overwrite errno.
    auto e = errno_error("cannot create the package file");
    std::error_code ec;
    fs::remove_all(templ, ec);
    return std::unexpected(e);
  }
  DownloadedPackage package(templ, file, fd, 0);

  std::uint64_t written = 0;
  std::optional<Error> sink_error;
  auto r = transport_->get_stream(url, release.headers, release.timeout,
                                  [&](std::string_view chunk, std::optional<std::uint64_t> length) {
                                    // An announced length over the limit is refused before the
                                    // chunk is written.
                                    if (length && *length > config_.max_package_bytes) {
                                      sink_error = Error("the package is larger than " +
                                                         std::to_string(config_.max_package_bytes) + " bytes");
                                      return false;
                                    }
                                    // The bytes are counted as well, since the length may be
                                    // absent or wrong: with a limit of 100 and 90 written, a chunk
                                    // of 20 is refused.
                                    if (written + chunk.size() > config_.max_package_bytes) {
                                      sink_error = Error("the package is larger than " +
                                                         std::to_string(config_.max_package_bytes) + " bytes");
                                      return false;
                                    }
                                    if (!write_all(fd, chunk)) {
                                      sink_error = errno_error("cannot write the package");
                                      return false;
                                    }
                                    written += chunk.size();
                                    // The callback gets the size of this chunk, not the running
                                    // total, and only after the chunk is written.
                                    if (on_chunk) on_chunk(chunk.size(), length);
                                    return true;
                                  });
  // Tested before r: returning false also makes the transfer fail, and its general message would
  // hide the real reason.
  if (sink_error) return std::unexpected(*sink_error);
  if (!r) return std::unexpected(r.error());
  if (::fsync(fd) != 0) return std::unexpected(errno_error("cannot write the package"));
  // Verification uses the open descriptor, not the path, so it covers the very file that was
  // written. The size is set only once this has passed.
  if (auto v = verify_minisign_fd(fd, *sig, key_); !v) return std::unexpected(v.error());
  package.set_size(written);
  return package;
}

}  // namespace talvex
