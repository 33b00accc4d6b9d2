#pragma once
// File lists on the X11 clipboard: text/uri-list (RFC 2483) and GNOME's copied-files form.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// "file://" URIs with every byte outside the unreserved set and "/" percent-encoded, each line
// ended by CR LF.
std::string encode_uri_list(const std::vector<std::string>& paths);
// "copy" and then one URI per line, as file managers of the GNOME family expect.
std::string encode_gnome_copied_files(const std::vector<std::string>& paths);

// A list of more paths is not taken: each path costs a string beside its bytes (about 50 bytes for
// a short one), which this bounds to a few MiB whatever the list, while a file manager's selection
// of tens of thousands of files still fits.
inline constexpr std::size_t kMaxFileListPaths = 1u << 16;

enum class FileListFail {
  NoFiles,  // no line is a local file URI
  TooMany,  // more than kMaxFileListPaths
  Late,     // the deadline passed while decoding
};
using FileList = std::expected<std::vector<std::string>, FileListFail>;
using FileListDeadline = std::chrono::steady_clock::time_point;

// The local paths of a text/uri-list: comments and non-file URIs are skipped; a file URI with a host
// other than "localhost" is skipped too. Decoding hundreds of MiB takes a good part of a second, so
// the clock is read as it goes.
FileList decode_uri_list(std::string_view text, FileListDeadline deadline = FileListDeadline::max());
// The same for GNOME's form (its first line says "copy" or "cut").
FileList decode_gnome_copied_files(std::string_view text, FileListDeadline deadline = FileListDeadline::max());

std::string file_uri(std::string_view path);
std::optional<std::string> path_of_file_uri(std::string_view uri);

}  // namespace talvex
