#pragma once
// The page's files, compiled into the program as brotli streams and unpacked on every request, and
// the answer to one request of the page's address scheme. Nothing here reads the file system.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

// A content-security-policy hash source ("'sha256-…'") and the directive it belongs to.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;
  bool operator==(const CspHash&) const = default;
};

struct PageAssetEntry {
  std::string path;                        // "/app.js": relative to the page folder, leading "/"
  std::span<const std::uint8_t> brotli;    // a complete brotli stream of the file's bytes
};

class PageAssets {
 public:
  PageAssets() = default;
  PageAssets(std::vector<PageAssetEntry> entries, std::vector<CspHash> global_hashes,
             std::map<std::string, std::vector<CspHash>> inline_hashes);

  // The unpacked bytes stored under exactly this key; none when absent or when the stream is damaged.
  std::optional<std::string> lookup(std::string_view path) const;
  const std::vector<PageAssetEntry>& paths() const { return entries_; }
  // The global script hashes, then the inline-script hashes listed for this key.
  std::vector<CspHash> script_hashes_for(std::string_view path) const;

 private:
  std::vector<PageAssetEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::vector<CspHash> global_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> inline_hashes_;
};

// The page folder as packed at build time.
PageAssets embedded_page_assets();

// Unpacks one brotli stream; none when it does not decode.
std::optional<std::string> unpack_brotli(std::span<const std::uint8_t> stream, std::size_t size_hint = 0);

struct ServedAsset {
  std::string key;                            // the table key that answered, "/index.html"
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
  std::string body;
};

// Answers a request path (raw, percent-encoded, as the web view sends it) from the table, with the
// fall-backs to ".html", "/index.html" and finally the index page; none means "not found".
std::optional<ServedAsset> serve_asset(const PageAssets& assets, std::string_view policy,
                                       std::string_view request_path);

// The policy sent with an HTML page: the configured directives with "'self'" and the hash sources
// added to script-src and style-src.
std::string page_policy(std::string_view policy, const std::vector<CspHash>& hashes);

std::string percent_decode(std::string_view text);
std::string content_type_for(std::string_view key, std::string_view body);

}  // namespace talvex
