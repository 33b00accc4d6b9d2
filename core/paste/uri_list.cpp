/*
 * Converts between lists of local paths and the two clipboard text forms. Both encoders write each
 * path through file_uri. Both decoders end in paths_of, which takes the text line by line and
 * hands candidate lines to path_of_file_uri; the GNOME form differs only in a first line that is
 * consumed beforehand. No state outlives a call, and a list without one usable path is reported as
 * a failure, not as an empty list.
 */
#include "core/paste/uri_list.h"

#include <cctype>

namespace talvex {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Returns -1 for a non-digit, so a caller must test both digits before combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first line of `text`, without its CR LF or LF; `text` keeps what follows it.
std::string_view take_line(std::string_view& text) {
  const auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // Without a newline the line was the whole rest, so the text must become empty here or the loop
  // in paths_of would not end.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The clock is read once per this many bytes of text: often enough to stop near the deadline, rarely
// enough to cost nothing beside the decoding.
constexpr std::size_t kBytesPerClockRead = 1u << 20;

// Line by line, holding only the paths.
FileList paths_of(std::string_view text, FileListDeadline deadline) {
  std::vector<std::string> paths;
  // Starting at the full size makes the first pass read the clock, so a deadline that has already
  // passed fails before any decoding.
  std::size_t next_clock_read = text.size();
  while (!text.empty()) {
    if (text.size() <= next_clock_read) {
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(FileListFail::Late);
      // Measured in bytes left: a 2.5 MiB text of short lines reads the clock at 2.5, about 1.5
      // and about 0.5 MiB left.
      next_clock_read = text.size() > kBytesPerClockRead ? text.size() - kBytesPerClockRead : 0;
    }
    std::string_view line = take_line(text);
    if (line.empty() || line.front() == '#') continue;
    auto p = path_of_file_uri(line);
    if (!p) continue;
    // Tested before the push, so exactly 65536 paths are accepted and the next one fails the whole
    // list. Skipped lines do not count.
    if (paths.size() == kMaxFileListPaths) return std::unexpected(FileListFail::TooMany);
    paths.push_back(std::move(*p));
  }
  if (paths.empty()) return std::unexpected(FileListFail::NoFiles);
  return paths;
}

}  // namespace

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte must be unsigned: a negative char would index kHex out of range. A space (0x20)
  // becomes "%20".
  for (unsigned char c : path) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  path.reserve(uri.size());
  // Runs between escapes are copied whole: a list of hundreds of MiB decodes at the speed of memory.
  while (!uri.empty()) {
    const auto pct = uri.find('%');
    path.append(uri.substr(0, pct));
    if (pct == std::string_view::npos) break;
    uri.remove_prefix(pct);
    // Both digits must exist and be valid, otherwise the "%" is kept literally. "%41" gives 4 * 16
    // + 1 = 65, which is "A", while "%4" at the end stays "%4".
    const int hi = uri.size() > 2 ? hex_value(uri[1]) : -1, lo = uri.size() > 2 ? hex_value(uri[2]) : -1;
    if (hi >= 0 && lo >= 0) {
      path += static_cast<char>(hi * 16 + lo);
      uri.remove_prefix(3);
    } else {
      path += '%';
      uri.remove_prefix(1);
    }
  }
  return path;
}

std::string encode_uri_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += file_uri(p);
    out += "\r\n";
  }
  return out;
}

std::string encode_gnome_copied_files(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    // The separator goes before each URI, so the text ends without a line break.
    out += '\n';
    out += file_uri(p);
  }
  return out;
}

FileList decode_uri_list(std::string_view text, FileListDeadline deadline) { return paths_of(text, deadline); }

FileList decode_gnome_copied_files(std::string_view text, FileListDeadline deadline) {
  const std::string_view first = take_line(text);
  if (first != "copy" && first != "cut") return std::unexpected(FileListFail::NoFiles);
  return paths_of(text, deadline);
}

}  // namespace talvex
