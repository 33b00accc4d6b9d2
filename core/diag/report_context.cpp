/*
 * Gathers the facts that go with a report: a readable system name, the executable's load address
 * and the identifiers passed in. diag_platform puts them together and reads /proc and /etc afresh
 * on each call. A file that can't be read leaves a gap rather than an error: the name falls back
 * to "linux", the kernel part is dropped or the address stays empty.
 */
#include "core/diag/report_context.h"

#include <sstream>
#include <unistd.h>
#include <vector>

#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// Works on whole code points, because some Unicode white space takes several bytes in UTF-8.
std::string trim(std::string_view s) {
  std::u32string t = utf8_decode(s);
  std::size_t b = 0, e = t.size();
  while (b < e && is_white_space(t[b])) ++b;
  while (e > b && is_white_space(t[e - 1])) --e;
  return utf8_encode(std::u32string_view(t).substr(b, e - b));
}

std::optional<std::string> read_opt(const char* path) {
  auto r = read_file(path);
  if (!r) return std::nullopt;
  return utf8_lossy(*r);
}

}  // namespace

std::string os_description_from(const std::optional<std::string>& os_release, const std::optional<std::string>& kernel) {
  std::string name = "linux";
  if (os_release) {
    std::istringstream in(*os_release);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("PRETTY_NAME=")) {
        // 12 is the length of the key with its equals sign, and the first such line wins:
        // PRETTY_NAME="Foo 1" with the kernel text 6.1.0 gives Foo 1 (kernel 6.1.0).
        name = line.substr(12);
        while (!name.empty() && name.front() == '"') name.erase(0, 1);
        while (!name.empty() && name.back() == '"') name.pop_back();
        break;
      }
    }
  }
  if (!kernel) return name;
  return name + " (kernel " + trim(*kernel) + ")";
}

std::string os_description() { return os_description_from(read_opt("/etc/os-release"), read_opt("/proc/sys/kernel/osrelease")); }

std::optional<std::uint64_t> module_base() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto maps = read_file("/proc/self/maps");
  if (!maps) return std::nullopt;
  std::istringstream in(*maps);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    std::string path;
    // Fields from index 5 on are the path; one that contains spaces was split, so it is joined
    // again.
    for (std::size_t i = 5; i < f.size(); ++i) path += (i > 5 ? " " : "") + f[i];
    // Only the mapping at file offset 0 begins at the load address; later segments of the
    // executable are passed over.
    if (f[2].find_first_not_of('0') != std::string::npos) continue;
    if (path != exe.string() && !(fs::equivalent(path, exe, ec) && !ec)) continue;
    auto dash = f[0].find('-');
    try {
      std::size_t used = 0;
      std::string start = f[0].substr(0, dash);
      std::uint64_t v = std::stoull(start, &used, 16);
      // A start such as 55e0c000 must parse as hex to its last digit; otherwise the search goes on
      // with the next line.
      if (used == start.size()) return v;
    } catch (...) {
    }
  }
  return std::nullopt;
}

ReportContext diag_platform(const std::string& app_version, const std::optional<std::string>& build,
                            const std::string& install_id) {
  ReportContext c;
  c.module_base = module_base();
  c.app_version = app_version;
  c.os = os_description();
  c.install_id = install_id;
  if (build && !build->empty()) c.build = build;
  return c;
}

}  // namespace talvex
