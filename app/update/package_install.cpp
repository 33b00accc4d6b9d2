/*
 * Finds out how the running program was installed and puts a new package in its place: deb and rpm
 * through their own tools, an AppImage by renaming a finished copy over the old file. Commands go
 * through spawn_and_wait, which starts a child without a shell, collects its output and waits for
 * its end; failure_of turns that end into a result. SealedPackage holds the package in memory that
 * can no longer change, so the version read and a later install by its path see the same bytes.
 */
#include "app/update/package_install.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/runtime/fs.h"
#include "core/update/deb_version.h"
#include "core/update/package_version.h"

extern char** environ;

namespace talvex {
namespace fs = std::filesystem;
namespace {

Error errno_error(std::string what) { return Error(std::move(what), {std::strerror(errno)}); }

// Trims the end first, so closing line breaks do not use up the limit, then joins the lines with
// blanks. With a limit of 4, the lines ab and cdef become "…cdef"; the ellipsis comes on top of
// the limit.
std::string tail_lines(std::string text, std::size_t max_chars) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > max_chars) text = "…" + text.substr(text.size() - max_chars);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

Result<InstallTarget> detect_install_target(const std::optional<std::string>& appimage,
                                            const std::optional<std::string>& appdir, const fs::path& running,
                                            const fs::path& dpkg_admin_dir,
                                            const std::function<bool()>& rpm_knows) {
  std::error_code ec;
  // Asked first, so a running AppImage is never looked up in a package database.
  if (auto image = running_appimage(appimage, appdir, running)) return InstallTarget{InstallKind::AppImage, *image};
  if (running == fs::path(kDebProgramPath)) {
    if (fs::exists(dpkg_admin_dir / "info" / (std::string(kDebPackageName) + ".list"), ec))
      return InstallTarget{InstallKind::Deb, kDebProgramPath};
    // Reached only without a dpkg record, as the question may start a process; an empty function
    // counts as no.
    if (rpm_knows && rpm_knows()) return InstallTarget{InstallKind::Rpm, kDebProgramPath};
  }
  return fail("this copy (" + running.string() +
              ") is neither an installed deb or rpm package nor an AppImage and cannot update itself; "
              "install the new version the way this copy was installed");
}

bool rpm_knows_package() {
  std::error_code ec;
  if (!fs::exists(kRpmPath, ec)) return false;
  // rpm -q fails for a package that is not installed, so an error means no, as does a failed
  // start.
  return run_command({kRpmPath, "-q", "--quiet", kDebPackageName}).has_value();
}

// An ordinary user's command runs through pkexec, root's runs directly. Each argument is its own
// entry, so blanks in the path need no quoting.
std::vector<std::string> dpkg_install_argv(const fs::path& package, bool as_root) {
  std::vector<std::string> argv;
  if (!as_root) argv.push_back(kPkexecPath);
  argv.insert(argv.end(), {kDpkgPath, "-i", package.string()});
  return argv;
}

std::vector<std::string> rpm_install_argv(const fs::path& package, bool as_root) {
  std::vector<std::string> argv;
  if (!as_root) argv.push_back(kPkexecPath);
  argv.insert(argv.end(), {kRpmPath, "-U", package.string()});
  return argv;
}

Result<void> install_package(InstallKind kind, const fs::path& package, bool as_root, const CommandRunner& run) {
  // Every kind but Rpm takes the dpkg command, AppImage included, so an AppImage must go to
  // replace_appimage instead.
  auto r = run(kind == InstallKind::Rpm ? rpm_install_argv(package, as_root) : dpkg_install_argv(package, as_root));
  if (!r) return std::unexpected(r.error().wrap("the package could not be installed"));
  return {};
}

namespace {

// status is the raw value from waitpid, to be read with WIFEXITED and its relatives, not an exit
// code.
struct Finished {
  int status = 0;
  std::string out;  // standard output, when asked for
  std::string err;  // standard error (and standard output when not asked for), its end only
};

// Reads both pipes together until each ends, so a child that fills one never blocks on it while the
// other is read. Standard error keeps only its end.
void read_until_closed(int out_fd, std::string& out, int err_fd, std::string& err) {
  // poll passes over negative descriptors, so an out_fd of -1 (output not asked for) simply takes
  // no part.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file and read errors both retire this pipe; the loop ends when both are retired.
        // The caller still closes the descriptor.
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buf, static_cast<std::size_t>(n));
      // Past 65536 bytes only the last 16384 stay, so the erase runs now and then instead of at
      // each read.
      if (i == 1 && err.size() > 64 * 1024) err.erase(0, err.size() - 16 * 1024);
    }
  }
}

Result<Finished> spawn_and_wait(const std::vector<std::string>& argv, bool capture_out) {
  if (argv.empty()) return fail("nothing to run");
  int err_pipe[2], out_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children that other threads start; the dup2 copies made
  // below stay open in this child.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error("cannot run " + argv[0]));
  if (capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::unexpected(errno_error("cannot run " + argv[0]));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that asks a question reads end of file at once instead of waiting for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // When not captured, standard output joins standard error, so the text of a failure can hold
  // both.
  posix_spawn_file_actions_adddup2(&actions, capture_out ? out_pipe[1] : err_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  // As with err_pipe[1], the parent's write end must go: while it is open, the reading below never
  // sees end of file.
  if (capture_out) ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    if (capture_out) ::close(out_pipe[0]);
    // posix_spawn returns its error number instead of setting errno.
    return std::unexpected(Error("cannot run " + argv[0], {std::strerror(rc)}));
  }
  Finished f;
  // Reading comes before waitpid, because a child blocked on a full pipe would never exit.
  read_until_closed(out_pipe[0], f.out, err_pipe[0], f.err);
  if (capture_out) ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  while (::waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}

Result<void> failure_of(const std::vector<std::string>& argv, const Finished& f) {
  const int status = f.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  // pkexec answers 126 when the user dismissed the password dialog and 127 when not authorised.
  if (argv[0] == kPkexecPath && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return fail("administrator rights were not granted");
  // The way it ended comes first, then the end of its error text, as in "dpkg failed" with the
  // cause "exit status 2" and the last lines printed.
  std::vector<std::string> causes{how};
  if (auto tail = tail_lines(f.err, 400); !tail.empty()) causes.push_back(tail);
  return std::unexpected(Error(fs::path(argv[0]).filename().string() + " failed", std::move(causes)));
}

}  // namespace

Result<void> run_command(const std::vector<std::string>& argv) {
  auto f = spawn_and_wait(argv, false);
  if (!f) return std::unexpected(f.error());
  return failure_of(argv, *f);
}

Result<std::string> run_command_output(const std::vector<std::string>& argv) {
  auto f = spawn_and_wait(argv, true);
  if (!f) return std::unexpected(f.error());
  if (auto r = failure_of(argv, *f); !r) return std::unexpected(r.error());
  return std::move(f->out);
}

Result<SealedPackage> SealedPackage::copy_of(int source) {
  const int fd = ::memfd_create("talvex-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(errno_error("cannot hold the package in memory"));
  // The object owns fd from here on, so the early returns below close it.
  SealedPackage sealed(fd);
  char buf[1 << 16];
  for (off_t offset = 0;;) {
    // Reading by offset neither depends on the source's file position nor moves it.
    ssize_t n = ::pread(source, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("cannot read the package"));
    if (n == 0) break;
    // write may take less than offered: of 65536 bytes with 40000 taken, the next round offers the
    // remaining 25536.
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(fd, buf + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_error("cannot hold the package in memory"));
      put += w;
    }
    offset += n;
  }
  // Sealing has to follow the last write, since it forbids further ones. Afterwards content and
  // size are fixed for every holder, and F_SEAL_SEAL bars later changes to the seals.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(errno_error("cannot seal the package"));
  return sealed;
}

SealedPackage::~SealedPackage() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path SealedPackage::path() const {
  // The process number is spelled out because /proc/self would mean the child itself in a tool
  // that is given this path. The path works only while this object lives.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

Result<std::string> package_version(InstallKind kind, const SealedPackage& package) {
  if (kind == InstallKind::Rpm) return rpm_package_version(package.fd());
  auto out = run_command_output({kDpkgDebPath, "--field", package.path().string(), "Version"});
  if (!out) return std::unexpected(out.error().wrap("cannot read the package's version"));
  std::string version = *out;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  if (version.empty()) return fail("the package names no version");
  return version;
}

Result<std::optional<std::string>> installed_deb_version(const fs::path& admin_dir) {
  const std::vector<std::string> argv{kDpkgQueryPath, "--admindir=" + admin_dir.string(), "--show",
                                      "--showformat=${db:Status-Status} ${Version}\\n", kDebPackageName};
  constexpr const char* kUnread = "cannot read the installed package's version";
  // run_command_output would turn exit status 1 into an error, so the steps are done separately
  // here.
  auto f = spawn_and_wait(argv, true);
  if (!f) return std::unexpected(f.error().wrap(kUnread));
  // dpkg-query answers 1 when the database holds no record of the package at all.
  if (WIFEXITED(f->status) && WEXITSTATUS(f->status) == 1) return std::nullopt;
  if (auto r = failure_of(argv, *f); !r) return std::unexpected(r.error().wrap(kUnread));
  // The states in which dpkg compares versions before it installs: the package's files are on disk.
  static constexpr std::string_view kOnDisk[] = {"unpacked", "half-configured", "triggers-awaited", "triggers-pending",
                                                 "installed"};
  std::optional<std::string> newest;
  std::optional<DebVersion> newest_version;
  std::string_view rest = f->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a line break removes the whole rest, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view state = line.substr(0, space), text = line.substr(space + 1);
    // A removed package whose configuration remains is listed as config-files; its version does
    // not count.
    if (std::find(std::begin(kOnDisk), std::end(kOnDisk), state) == std::end(kOnDisk)) continue;
    auto version = parse_deb_version(text);
    // One unreadable version among those on disk fails the whole call instead of being passed
    // over.
    if (!version) return std::unexpected(version.error().wrap(kUnread));
    // With several records the highest version stays, in Debian's order and not as text: 1.10 is
    // above 1.9.
    if (!newest_version || compare_deb_versions(*version, *newest_version) > 0) {
      newest = std::string(text);
      newest_version = std::move(*version);
    }
  }
  return newest;
}

// The old file stays untouched until the rename; a failure before that removes the temporary copy.
Result<void> replace_appimage(const fs::path& target, int package_fd,
                              const std::function<Result<void>(int fd)>& verify) {
  const fs::path dir = target.parent_path();
  // The copy lies beside the target because rename cannot cross file systems. For app.AppImage it
  // is .app.AppImage.update- plus six characters, which mkostemp writes into templ.
  std::string templ = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("cannot write beside " + target.string()));
  // The error is built before the call, so close and unlink cannot change the errno it reports.
  auto abandon = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(templ.c_str());
    return std::unexpected(std::move(e));
  };
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(package_fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno_error("cannot read the package"));
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(fd, buf + put, static_cast<std::size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(errno_error("cannot write " + templ));
      put += w;
    }
    offset += n;
  }
  // Without this, a power cut after the rename could leave the target's name on incomplete
  // content.
  if (::fsync(fd) != 0) return abandon(errno_error("cannot write " + templ));
  // mkostemp creates the file readable and writable for its owner only.
  if (::fchmod(fd, 0755) != 0) return abandon(errno_error("cannot make " + templ + " executable"));
  // verify gets the copy that will be renamed, not the source. The file position is at the end
  // after writing, so it must read by offset or rewind.
  if (auto v = verify(fd); !v) return abandon(v.error());
  // The name changes over in one step, so a start of the program finds the old file or the new
  // one, never a part.
  if (::rename(templ.c_str(), target.c_str()) != 0) return abandon(errno_error("cannot replace " + target.string()));
  ::close(fd);
  // Syncing the directory makes the rename itself last. A failure is ignored, as the new file is
  // already in place; an empty dir means the current directory.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace talvex
