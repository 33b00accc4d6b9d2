#include "config/pack/asset_pack.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace talvex::pack {

std::vector<std::uint8_t> brotli_pack(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_src_attribute(std::string_view tag) {
  std::string t = lower(tag);
  for (std::size_t at = t.find("src"); at != std::string::npos; at = t.find("src", at + 1)) {
    bool starts = at > 0 && std::isspace(static_cast<unsigned char>(t[at - 1]));
    std::size_t after = at + 3;
    while (after < t.size() && std::isspace(static_cast<unsigned char>(t[after]))) ++after;
    if (starts && (after >= t.size() || t[after] == '=' || t[after] == '>' || std::isspace(static_cast<unsigned char>(t[after]))))
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = low.find("<script", pos);
    if (open == std::string::npos) break;
    std::size_t tag_end = low.find('>', open);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) close = low.size();
    auto tag = html.substr(open + 7, tag_end - open - 7);
    auto body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!has_src_attribute(tag) && !body.empty()) out.emplace_back(body);
    pos = close;
  }
  return out;
}

std::string assets_source(const std::vector<PageFile>& files) {
  std::string src =
      "// Generated from the page folder at build time; do not edit.\n"
      "#include \"config/page_assets.h\"\n\n"
      "namespace talvex {\nnamespace {\n";
  std::vector<std::string> global;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_lists;
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto packed = brotli_pack(f.bytes);
    src += "// " + f.path + ": " + std::to_string(f.bytes.size()) + " bytes\n";
    src += "const unsigned char kAsset" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) src += "\n ";
      src += " 0x";
      src += hex[packed[j] >> 4];
      src += hex[packed[j] & 15];
      src += ',';
    }
    src += "\n};\n";
    if (f.path.ends_with(".js") || f.path.ends_with(".mjs")) global.push_back(sha256_source(f.bytes));
    if (f.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts(f.bytes)) hashes.push_back(sha256_source(s));
      inline_lists.emplace_back(f.path, std::move(hashes));
    }
  }
  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  src += "}  // namespace\n\nPageAssets embedded_page_assets() {\n  return PageAssets(\n      {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    src += "          {" + quote(files[i].path) + ", {kAsset" + std::to_string(i) + ", sizeof kAsset" +
           std::to_string(i) + "}},\n";
  src += "      },\n      {\n";
  for (const auto& h : global) src += "          {CspHash::Kind::Script, " + quote(h) + "},\n";
  src += "      },\n      {\n";
  for (const auto& [path, hashes] : inline_lists) {
    src += "          {" + quote(path) + ", {";
    for (const auto& h : hashes) src += "{CspHash::Kind::Script, " + quote(h) + "}, ";
    src += "}},\n";
  }
  src += "      });\n}\n\n}  // namespace talvex\n";
  return src;
}

}  // namespace talvex::pack
