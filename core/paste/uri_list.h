#pragma once
// File lists on the X11 clipboard: text/uri-list (RFC 2483) and GNOME's copied-files form.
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

// The local paths of a text/uri-list: comments and non-file URIs are skipped; a file URI with a host
// other than "localhost" is skipped too. Nothing when no line is a local file URI.
std::optional<std::vector<std::string>> decode_uri_list(std::string_view text);
// The same for GNOME's form (its first line says "copy" or "cut").
std::optional<std::vector<std::string>> decode_gnome_copied_files(std::string_view text);

std::string file_uri(std::string_view path);
std::optional<std::string> path_of_file_uri(std::string_view uri);

}  // namespace talvex
