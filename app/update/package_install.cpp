#include "app/update/package_install.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvex {
namespace fs = std::filesystem;
namespace {

Error errno_error(std::string what) { return Error(std::move(what), {std::strerror(errno)}); }

std::string tail_lines(std::string text, std::size_t max_chars) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > max_chars) text = "…" + text.substr(text.size() - max_chars);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

fs::path running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

Result<InstallTarget> detect_install_target(const std::optional<std::string>& appimage, const fs::path& running,
                                            const fs::path& dpkg_admin_dir,
                                            const std::function<bool()>& rpm_knows) {
  std::error_code ec;
  if (appimage && !appimage->empty()) {
    fs::path file(*appimage);
    if (file.is_absolute() && fs::is_regular_file(file, ec)) return InstallTarget{InstallKind::AppImage, file};
  }
  if (running == fs::path(kDebProgramPath)) {
    if (fs::exists(dpkg_admin_dir / "info" / (std::string(kDebPackageName) + ".list"), ec))
      return InstallTarget{InstallKind::Deb, kDebProgramPath};
    if (rpm_knows && rpm_knows()) return InstallTarget{InstallKind::Rpm, kDebProgramPath};
  }
  return fail("this copy (" + running.string() +
              ") is neither an installed deb or rpm package nor an AppImage and cannot update itself; "
              "install the new version the way this copy was installed");
}

bool rpm_knows_package() {
  std::error_code ec;
  if (!fs::exists(kRpmPath, ec)) return false;
  return run_command({kRpmPath, "-q", "--quiet", kDebPackageName}).has_value();
}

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
  auto r = run(kind == InstallKind::Rpm ? rpm_install_argv(package, as_root) : dpkg_install_argv(package, as_root));
  if (!r) return std::unexpected(r.error().wrap("the package could not be installed"));
  return {};
}

Result<void> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to run");
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_error("cannot run " + argv[0]));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return std::unexpected(Error("cannot run " + argv[0], {std::strerror(rc)}));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    if (output.size() > 64 * 1024) output.erase(0, output.size() - 16 * 1024);
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  // pkexec answers 126 when the user dismissed the password dialog and 127 when not authorised.
  if (argv[0] == kPkexecPath && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return fail("administrator rights were not granted");
  std::vector<std::string> causes{how};
  if (auto tail = tail_lines(output, 400); !tail.empty()) causes.push_back(tail);
  return std::unexpected(Error(fs::path(argv[0]).filename().string() + " failed", std::move(causes)));
}

Result<void> replace_appimage(const fs::path& target, int package_fd,
                              const std::function<Result<void>(int fd)>& verify) {
  const fs::path dir = target.parent_path();
  std::string templ = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("cannot write beside " + target.string()));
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
  if (::fsync(fd) != 0) return abandon(errno_error("cannot write " + templ));
  if (::fchmod(fd, 0755) != 0) return abandon(errno_error("cannot make " + templ + " executable"));
  if (auto v = verify(fd); !v) return abandon(v.error());
  if (::rename(templ.c_str(), target.c_str()) != 0) return abandon(errno_error("cannot replace " + target.string()));
  ::close(fd);
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace talvex
