#include "tests/support/update_rig.h"

#include <fstream>

#include "core/runtime/json.h"

namespace talvex::test {

UpdateRig::UpdateRig() = default;

SignedPackage UpdateRig::package(std::size_t size, unsigned seed, bool legacy) {
  SignedPackage p;
  p.bytes.resize(size);
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : p.bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  const auto file = work_ / ("pkg" + std::to_string(counter_++));
  std::ofstream(file, std::ios::binary) << p.bytes;
  p.signature = base64_of(keys.sign(file, legacy));
  return p;
}

std::string UpdateRig::manifest(const std::string& version, const std::string& url, const std::string& signature) const {
  Json j = Json::object();
  j["version"] = version;
  j["notes"] = "Fixes";
  j["pub_date"] = "2026-12-01T10:00:00Z";
  Json entry = Json::object();
  entry["signature"] = signature;
  entry["url"] = url;
  j["platforms"] = Json::object();
  j["platforms"]["linux-" + build_arch()] = entry;
  return dump_json(j);
}

UpdaterConfig UpdateRig::config(std::vector<std::string> endpoints) const {
  UpdaterConfig c;
  c.endpoints = std::move(endpoints);
  c.pubkey = keys.public_key_base64();
  c.current_version = "0.1.20";
  c.timeout = std::chrono::seconds(30);
  c.download_root = downloads.path();
  return c;
}

}  // namespace talvex::test
