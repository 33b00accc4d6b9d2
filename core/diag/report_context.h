#pragma once
// What every report of this process carries, prepared once at start.
#include <cstdint>
#include <optional>
#include <string>

namespace talvex {

struct ReportContext {
  std::optional<std::uint64_t> module_base;  // the executable's load address
  std::string platform = "linux";
  std::string app_version;
  std::string os;
  std::string arch = "x86_64";
  std::string install_id;
  std::optional<std::string> build;
};

ReportContext diag_platform(const std::string& app_version, const std::optional<std::string>& build,
                            const std::string& install_id);
// "PRETTY_NAME (kernel x.y)" from /etc/os-release and the kernel release.
std::string os_description();
// From the given file texts; none for a file that could not be read.
std::string os_description_from(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel);
std::optional<std::uint64_t> module_base();

}  // namespace talvex
