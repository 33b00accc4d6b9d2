#pragma once
// Installing a verified package the way this copy was installed: a deb package through dpkg, an rpm
// package through rpm (either with pkexec for administrator rights when not root), an AppImage by
// replacing its file atomically.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/error.h"

namespace talvex {

enum class InstallKind { Deb, Rpm, AppImage };

inline constexpr const char* kDebPackageName = "talvex-app";
inline constexpr const char* kDebProgramPath = "/usr/bin/talvex";
inline constexpr const char* kDpkgAdminDir = "/var/lib/dpkg";
inline constexpr const char* kDpkgPath = "/usr/bin/dpkg";
inline constexpr const char* kDpkgDebPath = "/usr/bin/dpkg-deb";
inline constexpr const char* kDpkgQueryPath = "/usr/bin/dpkg-query";
inline constexpr const char* kRpmPath = "/usr/bin/rpm";
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

struct InstallTarget {
  InstallKind kind = InstallKind::Deb;
  // The program that runs after the installation: the package's installed program, or the AppImage file.
  std::filesystem::path program;
};

// An AppImage: APPIMAGE names a regular file and this program runs from inside the AppImage's mount
// (APPDIR). Both variables pass on to every program an AppImage starts, so they alone say nothing
// about this copy. Else the running program being the package's installed program with the package
// known to dpkg: a deb; known to rpm (rpm_knows_package): an rpm. Anything else cannot update itself,
// and says so.
Result<InstallTarget> detect_install_target(const std::optional<std::string>& appimage,
                                            const std::optional<std::string>& appdir,
                                            const std::filesystem::path& running_program,
                                            const std::filesystem::path& dpkg_admin_dir = kDpkgAdminDir,
                                            const std::function<bool()>& rpm_knows_package = {});
// Whether rpm's database holds our package ("rpm -q"), on a system that has rpm.
bool rpm_knows_package();

// Runs an argument vector without a shell and waits; a failure carries the exit status and the end
// of what the program wrote to its standard error.
using CommandRunner = std::function<Result<void>(const std::vector<std::string>& argv)>;
Result<void> run_command(const std::vector<std::string>& argv);
// The same, answering what the program wrote to its standard output.
Result<std::string> run_command_output(const std::vector<std::string>& argv);

// An in-memory copy of a package, sealed: from then on no process, this one included, can change,
// grow or shrink it. The package tool, which may run as another user behind pkexec, opens it through
// this process's descriptor table, so it reads the very bytes that were verified, whatever happens to
// the downloaded file meanwhile.
class SealedPackage {
 public:
  static Result<SealedPackage> copy_of(int fd);
  SealedPackage(SealedPackage&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SealedPackage& operator=(SealedPackage&&) = delete;
  ~SealedPackage();
  int fd() const { return fd_; }
  // "/proc/<this process>/fd/<n>": the same file for any process that may look into this one.
  std::filesystem::path path() const;

 private:
  explicit SealedPackage(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The version the package installs: a deb's control field Version (read by dpkg-deb), an rpm's header.
Result<std::string> package_version(InstallKind kind, const SealedPackage& package);
// The version of our package that dpkg's database in admin_dir holds, asked of dpkg-query: the newest
// among the records whose files are on disk (unpacked or further); none when no record is.
Result<std::optional<std::string>> installed_deb_version(const std::filesystem::path& admin_dir);

std::vector<std::string> dpkg_install_argv(const std::filesystem::path& package, bool as_root);
std::vector<std::string> rpm_install_argv(const std::filesystem::path& package, bool as_root);
// Installs a deb or an rpm package with its system's package tool.
Result<void> install_package(InstallKind kind, const std::filesystem::path& package, bool as_root,
                             const CommandRunner& run);

// Writes the package beside target under a temporary name, syncs it, makes it 0755, verifies those
// very bytes, then renames it over target. On any failure the temporary file goes and target is
// untouched.
Result<void> replace_appimage(const std::filesystem::path& target, int package_fd,
                              const std::function<Result<void>(int fd)>& verify);

}  // namespace talvex
