/*
 * Writes and reads files through POSIX descriptors, locates the running program's file and picks
 * the user's folders. An atomic replacement is written and flushed under a temporary name before
 * the rename, so its target does not name a half-written file. Reads test type and size on the
 * opened descriptor, so the file examined is the file read. The choice of a settings or data
 * folder falls from an environment variable to the home folder to a private temporary one, whose
 * substitute is remembered under a mutex for later calls.
 */
#include "core/runtime/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace talvex {
namespace {

Error errno_error(const std::string& what, int err) { return Error(what, {std::strerror(err)}); }

}  // namespace

Result<void> write_flushed_file(const fs::path& tmp, std::string_view data, mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_error("cannot create " + tmp.string(), errno));
  // The file may have existed with other permissions; the umask may have narrowed ours.
  if (::fchmod(fd, mode) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("cannot set mode of " + tmp.string(), e));
  }
  std::size_t off = 0;
  // A write may take fewer bytes than offered: with 10 bytes and a first return of 4, off becomes
  // 4 and the next call offers the remaining 6. Empty data skips the loop and leaves an empty
  // file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_error("cannot write " + tmp.string(), e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Closed whether or not the flush worked: a descriptor kept here would hold the removed file's
  // space for the life of the process. Linux frees it even when close reports an error.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(tmp.c_str());
    // When both calls failed, the flush error is reported, as it came first.
    return std::unexpected(errno_error("cannot write " + tmp.string(), synced != 0 ? synced : closed));
  }
  return {};
}

Result<void> rename_flushed_file(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("cannot replace " + path.string(), e));
  }
  return {};
}

Result<void> atomic_replace(const fs::path& path, std::string_view data, mode_t mode,
                            std::optional<fs::path> tmp_path) {
  // A sibling name keeps the rename within one file system, where it can replace the target in one
  // step; a caller's tmp_path must be on the same file system too, or the rename fails. For
  // "a.json" the default is "a.json.tmp".
  const fs::path tmp = tmp_path ? *tmp_path : fs::path(path.string() + ".tmp");
  if (auto written = write_flushed_file(tmp, data, mode); !written) return written;
  return rename_flushed_file(tmp, path);
}

Result<int> open_regular_file(const fs::path& path, std::uint64_t max_bytes, bool follow_links) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(errno_error("cannot open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_error("cannot read " + path.string(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file: " + path.string());
  }
  // A file of exactly max_bytes passes; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes, bool follow_links) {
  auto opened = open_regular_file(path, max_bytes, follow_links);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error("cannot read " + path.string(), e));
    }
    if (n == 0) break;
    // The size was checked at the open; a file that grows meanwhile is cut off here all the same.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Nothing is flushed to disk here, and the old content is gone once the open truncates it, so an
// error midway leaves the part written so far.
Result<void> write_file_in_place(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(errno_error("cannot open " + path.string(), errno));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and makes no progress, so it ends the loop as EIO instead of
    // repeating forever.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(errno_error("cannot write " + path.string(), e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_error("cannot write " + path.string(), errno));
  return {};
}

// Walks upward collecting absent folders, deepest first, then creates them in reverse so that each
// parent exists before its child. With only /a present, /a/b/c collects /a/b/c and /a/b, and makes
// /a/b first.
Result<void> create_dirs(const fs::path& path, mode_t mode) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent; without this stop the walk would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the walk. If the
    // name turns out to be a file, the folder check below reports it.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(errno_error("cannot create " + it->string(), errno));
  }
  if (!fs::is_directory(path, ec)) return fail("not a folder: " + path.string());
  return {};
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path program_file_of(const fs::path& exe_link) {
  std::error_code ec;
  const fs::path named = fs::read_symlink(exe_link, ec);
  if (ec) return {};
  const std::string text = named.string();
  if (!text.ends_with(kDeletedFileMark)) return named;
  // A file whose own name ends that way is the running image itself when it is the same file.
  struct stat image {}, file {};
  // Stat on the kernel's link reaches the running image even after its name is gone, so equal
  // device and inode numbers prove that the name still leads to it.
  if (::stat(exe_link.c_str(), &image) == 0 && ::stat(named.c_str(), &file) == 0 && image.st_dev == file.st_dev &&
      image.st_ino == file.st_ino)
    return named;
  // Cuts the 10-character mark: "/opt/x (deleted)" becomes "/opt/x".
  const fs::path replacement = text.substr(0, text.size() - kDeletedFileMark.size());
  if (::stat(replacement.c_str(), &file) == 0 && S_ISREG(file.st_mode) && ::access(replacement.c_str(), X_OK) == 0)
    return replacement;
  return {};
}

fs::path running_program() { return program_file_of(kOwnImageLink); }

namespace {

// Whether path lies inside folder, component by component (both as the kernel resolves them).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path dir = fs::canonical(folder, ec);
  // The root is refused as a folder, since it would contain every path and prove nothing.
  if (ec || dir == dir.root_path()) return false;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto f = file.begin();
  // Comparing whole components keeps /tmp/ab from counting as inside /tmp/a, which a plain text
  // prefix would allow.
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  // Something must remain after the folder's components, so the folder itself does not lie inside
  // itself.
  return f != file.end();
}

}  // namespace

std::optional<fs::path> running_appimage(const std::optional<std::string>& appimage,
                                         const std::optional<std::string>& appdir, const fs::path& running) {
  if (!appimage || appimage->empty() || !appdir || appdir->empty()) return std::nullopt;
  const fs::path file(*appimage), mount(*appdir);
  std::error_code ec;
  if (file.is_absolute() && mount.is_absolute() && fs::is_regular_file(file, ec) && lies_inside(running, mount))
    return file;
  return std::nullopt;
}

fs::path own_program_file() {
  const fs::path running = running_program();
  if (auto image = running_appimage(env_var("APPIMAGE"), env_var("APPDIR"), running)) return *image;
  return running;
}

std::optional<std::string> home_dir() {
  if (auto h = env_var("HOME"); h && !h->empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then. The entry's
  // strings point into this buffer, so the home path is copied out before it is destroyed.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return std::nullopt;
}

std::string temp_dir() {
  if (auto t = env_var("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

Result<void> check_private_folder(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a suitable folder is still refused.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error("cannot inspect " + dir.string(), errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail("not a folder: " + dir.string());
  if (st.st_uid != ::geteuid()) return fail("folder of another user: " + dir.string());
  // The mask keeps the group and other bits: 0755 gives 055 and is tightened, while 0700 gives 0
  // and needs no chmod. Ownership is tested before this, so another user's folder is left as it
  // is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_error("cannot make private " + dir.string(), errno));
  return {};
}

fs::path private_temp_folder_name(const std::string& temp, unsigned uid) {
  return fs::path(temp) / ("lumen-quokkas-" + std::to_string(uid));
}

fs::path private_temp_folder_in(const std::string& temp, unsigned uid) {
  const fs::path wanted = private_temp_folder_name(temp, uid);
  (void)::mkdir(wanted.c_str(), 0700);
  // The mkdir result is ignored because this check decides: a folder left by an earlier run makes
  // mkdir fail yet is usable.
  if (check_private_folder(wanted)) return wanted;
  // The name is someone else's: a folder of this run's own, made once and kept for later calls.
  static std::mutex mu;
  static std::map<std::string, fs::path> fresh;
  std::lock_guard lock(mu);
  // The remembered folder is checked again, since it may have been removed or changed between
  // calls; if so, a new one replaces its entry. The lock covers lookup and creation together, so
  // two threads cannot each make a folder for the same name.
  if (auto it = fresh.find(wanted.string()); it != fresh.end() && check_private_folder(it->second)) return it->second;
  std::string tmpl = wanted.string() + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters in tmpl, so tmpl holds the real path
  // afterwards.
  if (::mkdtemp(tmpl.data()) && check_private_folder(tmpl)) return fresh[wanted.string()] = tmpl;
  return fs::path("/dev/null") / wanted.filename();
}

fs::path private_temp_folder() { return private_temp_folder_in(temp_dir(), ::geteuid()); }

namespace {
// A relative value in the variable is ignored like an unset one, so the result does not depend on
// the working directory through it.
fs::path xdg_dir(const char* var, const char* under_home) {
  if (auto v = env_var(var); v && v->starts_with('/')) return *v;
  if (auto h = home_dir()) return fs::path(*h) / under_home;
  return private_temp_folder();
}
}  // namespace

fs::path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
fs::path user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace talvex
