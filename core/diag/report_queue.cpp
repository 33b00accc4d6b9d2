/*
 * Keeps reports as files in a folder until they are sent or grow too old. queue_report writes the
 * whole text under a temporary name and then renames it; the listing accepts finished names only,
 * so readers don't meet half-written files. The time in the file name, not the file's own date,
 * drives both sorting and pruning.
 */
#include "core/diag/report_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// Shared by all threads of the process; fetch_add gives each report its own number, even within
// one second.
std::atomic<std::uint32_t> g_sequence{0};

Error errno_failure(const std::string& what, int err) { return Error(what, {std::strerror(err)}); }

}  // namespace

fs::path reports_folder() { return user_data_dir() / "Lumen Quokkas" / "reports"; }

Result<void> ensure_private_folder(const fs::path& folder) {
  // The per-user top folder of the temporary-folder fallback is checked before anything goes below it.
  const fs::path tmp_root = folder.parent_path().parent_path();
  // Two levels up is the folder that reports_folder() started from before it appended its two
  // parts.
  if (tmp_root.filename().string().starts_with("lumen-quokkas-")) {
    if (::mkdir(tmp_root.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_failure("cannot create " + tmp_root.string(), errno));
    if (auto r = check_private_folder(tmp_root); !r) return r;
  }
  std::vector<fs::path> missing;
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link counts as present and ends the walk
  // instead of being taken for a missing folder.
  for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so going up from it would repeat without end.
    if (p == p.parent_path()) break;
  }
  // The list runs from the deepest folder up, so it is created in reverse, parents first. EEXIST
  // is accepted because another process may have made the folder meanwhile.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_failure("cannot create " + it->string(), errno));
  }
  return check_private_folder(folder);
}

Result<fs::path> queue_report(const fs::path& folder, std::string_view prefix, const Report& report,
                              std::int64_t unix_seconds) {
  if (auto r = ensure_private_folder(folder); !r) return std::unexpected(r.error());
  const std::uint32_t seq = g_sequence.fetch_add(1);
  // Prefix "manual", time 1700000000, process 4242 and sequence 0 give
  // manual-1700000000-4242-0.json. The prefix must be "panic" or "manual", or is_queue_file_name
  // will keep the file out of the listing.
  const std::string stem = std::string(prefix) + "-" + std::to_string(unix_seconds) + "-" +
                           std::to_string(::getpid()) + "-" + std::to_string(seq);
  const fs::path path = folder / (stem + ".json");
  const fs::path tmp = folder / (stem + ".tmp");
  const std::string data = report_json(report);
  // Created exclusively and never through a link: a name planted in the folder is not written into.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_failure("cannot create " + tmp.string(), errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may store less than asked, so done advances by the count it returns.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_failure("cannot write " + tmp.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(errno_failure("cannot write " + tmp.string(), errno));
  // A rename within one folder is a single step, so the final name appears with its full content.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(errno_failure("cannot rename " + tmp.string(), errno));
  return path;
}

bool is_queue_file_name(std::string_view name) {
  return utf8_valid(name) && (name.starts_with("panic-") || name.starts_with("manual-")) && name.ends_with(".json");
}

std::optional<std::int64_t> report_file_time(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto first = name.find('-');
  if (first == std::string::npos) return std::nullopt;
  const auto second = name.find('-', first + 1);
  std::string_view text = std::string_view(name).substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                              : second - first - 1);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parsed with the sign so that the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return v;
}

std::vector<fs::path> list_queued_reports(const fs::path& folder) {
  std::vector<std::pair<std::int64_t, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_queue_file_name(name)) continue;
    // A name without a readable time counts as 0, which sorts it ahead of files with later times.
    files.emplace_back(report_file_time(it->path()).value_or(0), it->path());
  }
  // Directory order is unspecified, so the name settles the order of files from the same second.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.filename().string() < b.second.filename().string();
  });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.second));
  return out;
}

std::size_t prune_old_reports(const fs::path& folder, std::int64_t now) {
  std::size_t removed = 0;
  for (const auto& path : list_queued_reports(folder)) {
    auto t = report_file_time(path);
    if (!t) continue;
    std::int64_t age = 0;
    // A subtraction that would overflow leaves the file in place, as does a time in the future,
    // whose age is negative. An age of exactly 2,592,000 seconds stays; 2,592,001 goes.
    if (__builtin_sub_overflow(now, *t, &age)) continue;
    if (age > kReportMaxAge && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<Report> read_report(const fs::path& path) {
  auto data = read_file(path, kQueueFileReadCap, /*follow_links=*/false);
  if (!data) return std::nullopt;
  return parse_report(*data);
}

// Unusable files are left out, so the result can be shorter than paths; each report keeps its path
// so that the caller can remove the right file.
std::vector<std::pair<fs::path, Report>> read_reports(const std::vector<fs::path>& paths) {
  std::vector<std::pair<fs::path, Report>> out;
  for (const auto& p : paths)
    if (auto r = read_report(p)) out.emplace_back(p, std::move(*r));
  return out;
}

}  // namespace talvex
