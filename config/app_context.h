#pragma once
// The one constant record that describes the application to its shell: identity, page policy, page
// files, page permissions, update settings, window icon and the page scripts. Assembled once at
// start-up, read-only afterwards.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/page_assets.h"
#include "config/permissions.h"
#include "core/runtime/error.h"
#include "core/runtime/json.h"

namespace talvex {

inline constexpr const char* kProductName = "Lumen Quokkas";
inline constexpr const char* kProgramName = "lumen-quokkas";
inline constexpr const char* kAppVersion = "0.1.20";
inline constexpr const char* kAppIdentifier = "com.dravikquokka.lumenquokkas.desktop";

// The page's own address: a secure scheme of ours with a fixed host.
inline constexpr const char* kPageScheme = "talvex";
inline constexpr const char* kPageHost = "localhost";
inline constexpr const char* kPageOrigin = "talvex://localhost";
inline constexpr const char* kPageIndexUrl = "talvex://localhost/index.html";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
  std::string text() const;
};
Result<SemVer> parse_semver(std::string_view text);

struct ShellConfig {
  std::string product_name;
  std::string program_name;
  std::string version;
  std::string identifier;
  bool global_page_api = false;
  bool register_toolkit_app_id = false;
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool policy_additions = true;       // the shell adds script hashes (and nonces) to served pages
  bool serve_local_files = false;
  std::vector<std::string> local_file_paths;
  std::string page_folder;
  std::vector<std::string> bundle_icons;
  Json plugin_settings;
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageMeta {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  ShellConfig config;
  PageAssets assets;
  RgbaImage default_window_icon;
  std::optional<RgbaImage> tray_icon;
  PackageMeta package;
  bool page_isolation = false;
  CommandAuthority permissions;
  std::vector<std::string> page_scripts;
};

// The content security policy: four directives, no script-src (the shell adds it per page).
std::string configured_content_security_policy();
// The two update manifest addresses, the maker's web host first.
std::vector<std::string> update_endpoints();
// The maker's web site: the HTTPS scheme and host, no trailing slash.
std::string maker_web_base();
// The release-signing public key: base64 of the key file's two lines.
std::string update_public_key();
// Hosts of release downloads and the partner host tried once when a download from it fails: the
// maker's download host and its RU mirror, the maker's web host and the RU API host.
std::vector<std::pair<std::string, std::string>> update_download_host_swap();

AppContext generated_context(PageAssets assets);

// Assembles the context on a thread with an 8 MiB stack and waits for it. A thread that cannot be
// started is a panic ("unable to create thread with 8MiB stack"); an assembly that panicked ends the
// process with status 101 after one line on standard error.
AppContext assemble_app_context(PageAssets assets,
                                std::function<AppContext(PageAssets)> build = generated_context);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

}  // namespace talvex
