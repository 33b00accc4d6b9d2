/*
 * Assembles the application context: settings, package version, page permissions, icon and page
 * scripts. It also parses semantic versions and supplies the update addresses, key and host pairs
 * that go with them. assemble_app_context runs a given build function on a thread with a stack
 * size of its own, waits for it and ends the process if it panicked. generated_context has the
 * signature such a function needs, and it panics when the compiled-in version does not parse.
 */
#include "config/app_context.h"

#include "config/maker_hosts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "config/maker_hosts.h"
#include "config/page_scripts.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"

namespace talvex {

namespace {

constexpr const char* kUpdatePath = "/updates/desktop/{{target}}-{{arch}}.json";
constexpr const char* kMakerDownloadHost = TALVEX_UPDATE_DOWNLOAD_HOST;
constexpr const char* kRegionalDownloadMirror = TALVEX_UPDATE_DOWNLOAD_RU_HOST;

// The release-signing public key file (its comment line, then the key line). Only this half is
// kept anywhere near the program.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVEN0IzOTUzRDhDRDlFQzUKUldURm5zM1lVemw3N2NEbjhxSDhrdnFv"
    "Nitsbm91b1RiMjlYakExcnZ1NiswaUpoa2l2Z01xTXEK";

// Accepts plain decimal digits without a leading zero: "0" passes, "01" and "" fail. On failure
// out may already hold a partial value, so callers must look at the result first.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Leaves room for the largest next digit before multiplying: at the limit 1844674407370955160,
    // adding a 9 gives 18446744073709551609, which still fits in 64 bits.
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Checks dot-separated identifiers of letters, digits and hyphens; an empty part fails, so "a..b"
// and "a." are refused. With the flag set, "rc.01" fails for its leading zero, while "rc.01a"
// passes because that part is not purely numeric.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A round badge in the brand colour with a light centre, drawn with smooth edges.
RgbaImage draw_window_icon() {
  RgbaImage img;
  img.width = img.height = 32;
  img.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distances are taken from the pixel's middle to the image centre at (16, 16), which keeps
      // the badge symmetric.
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      double d = std::sqrt(dx * dx + dy * dy);
      // Each edge fades over one pixel: outer is 1 up to a distance of 14 and 0 from 15, so 14.5
      // gives 0.5 and an alpha of 128. The light centre fades the same way between 5 and 6.
      double outer = std::clamp(15.0 - d, 0.0, 1.0);
      double inner = std::clamp(6.0 - d, 0.0, 1.0);
      auto* p = &img.rgba[(static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4];
      // Blends each channel from the badge colour at inner 0 to the centre colour at inner 1;
      // transparency depends on outer alone.
      p[0] = static_cast<std::uint8_t>(std::lround(0x3b + (0xff - 0x3b) * inner));
      p[1] = static_cast<std::uint8_t>(std::lround(0x6c + (0xf4 - 0x6c) * inner));
      p[2] = static_cast<std::uint8_t>(std::lround(0xe0 + (0xd6 - 0xe0) * inner));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * outer));
    }
  }
  return img;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens itself: "1.2.3-rc.1+b-7" gives
  // build "b-7", then pre-release "rc.1", then "1.2.3". Searching for the hyphen first would
  // misread "1.2.3+b-7".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid build metadata in version " + std::string(text));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail("invalid pre-release in version " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("invalid version " + std::string(text));
    if (!parse_number(rest.substr(0, dot), *parts[i])) return fail("invalid version " + std::string(text));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

// Inline code is allowed for styles only; scripts have no directive of their own and fall back to
// default-src.
std::string configured_content_security_policy() {
  // connect-src names only our own scheme: the bridge carries calls through the web view's message
  // channel, so there is no HTTP endpoint to allow.
  return std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ") +
         kPageScheme + ":";
}

std::string maker_web_base() { return std::string(maker_web_host()); }

std::vector<std::string> update_endpoints() {
  return {std::string(maker_web_host()) + kUpdatePath, std::string(maker_ru_api_host()) + kUpdatePath};
}

std::string update_public_key() { return kUpdatePublicKey; }

std::vector<std::pair<std::string, std::string>> update_download_host_swap() {
  auto host = [](std::string_view base) { return std::string(base.substr(base.find("://") + 3)); };
  return {{kMakerDownloadHost, kRegionalDownloadMirror}, {host(maker_web_host()), host(maker_ru_api_host())}};
}

AppContext generated_context(PageAssets assets) {
  AppContext ctx;
  auto& c = ctx.config;
  c.product_name = kProductName;
  c.program_name = kProgramName;
  c.version = kAppVersion;
  c.identifier = kAppIdentifier;
  c.global_page_api = true;
  c.register_toolkit_app_id = false;
  c.content_security_policy = configured_content_security_policy();
  c.freeze_prototype = false;
  c.policy_additions = true;
  c.serve_local_files = false;
  c.page_folder = "ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico"};
  Json updater = Json::object();
  updater["endpoints"] = update_endpoints();
  updater["pubkey"] = update_public_key();
  updater["windows"] = Json{{"installMode", "passive"}};
  c.plugin_settings = Json::object();
  c.plugin_settings["updater"] = std::move(updater);

  ctx.assets = std::move(assets);

  auto version = parse_semver(kAppVersion);
  if (!version) panic(version.error().full());
  ctx.package = PackageMeta{kProductName, *version, "",
                            "Lumen Quokkas for Windows, Linux and Mac (Intel): hold a key, speak, the text is pasted.",
                            "talvex-app"};

  ctx.permissions = build_page_permissions();

  ctx.default_window_icon = draw_window_icon();
  ctx.tray_icon = std::nullopt;
  ctx.page_isolation = false;
  ctx.page_scripts = shell_page_scripts();
  return ctx;
}

// The lambda borrows build and assets by reference, which holds because join returns before this
// function does. The assets are moved out, so build can be run only once.
AppContext assemble_app_context(PageAssets assets, std::function<AppContext(PageAssets)> build) {
  auto handle = try_spawn_thread(
      "talvex-context", [&]() { return build(std::move(assets)); }, kContextStackSize);
  if (!handle) panic("unable to create thread with 8MiB stack");
  auto result = handle->join();
  if (!result) {
    // The message is flushed by hand because _exit runs no exit handlers and flushes no streams.
    std::fputs("talvex: the generated context panicked during creation\n", stderr);
    std::fflush(stderr);
    ::_exit(kPanicExitCode);
  }
  return std::move(*result);
}

}  // namespace talvex
