#pragma once
// Build-time packing of the page folder: brotli streams, the policy hashes of its scripts taken from
// the same bytes, and the C++ source of the table the program is compiled with.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::pack {

std::vector<std::uint8_t> brotli_pack(std::string_view bytes);
// "'sha256-" + standard base64 of the SHA-256 digest + "'": 53 characters.
std::string sha256_source(std::string_view bytes);
// The text of every inline (src-less, non-empty) script element of an HTML page, in page order.
std::vector<std::string> inline_scripts(std::string_view html);

struct PageFile {
  std::string path;  // "/fonts/a.woff2"
  std::string bytes;
};
// The C++ source that defines embedded_page_assets() over these files.
std::string assets_source(const std::vector<PageFile>& files);

}  // namespace talvex::pack
