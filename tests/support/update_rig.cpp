/*
 * Builds signed update packages and the manifest and updater settings that go with them.
 * Random-looking bytes, a deb and an rpm all end in sign(), which writes the bytes to a file for
 * the signing key and returns them with the signature in base64. A counter shared by these methods
 * gives each file or folder in the work folder its own name. The public key in config() belongs to
 * the same key pair, so packages and settings must come from one rig.
 */
#include "tests/support/update_rig.h"

#include <fstream>
#include <stdexcept>

#include "core/runtime/fs.h"
#include "core/runtime/json.h"
#include "tests/support/test_util.h"

namespace talvex::test {

UpdateRig::UpdateRig() = default;

SignedPackage UpdateRig::package(std::size_t size, unsigned seed, bool legacy) {
  SignedPackage p;
  p.bytes.resize(size);
  // A small generator with unsigned arithmetic, which wraps by definition: the same size and seed
  // give the same bytes on each run. Bits 16 to 23 are used because the low bits repeat after a
  // short period.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : p.bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return sign(std::move(p.bytes), legacy);
}

SignedPackage UpdateRig::sign(std::string bytes, bool legacy) {
  SignedPackage p;
  p.bytes = std::move(bytes);
  const auto file = work_ / ("pkg" + std::to_string(counter_++));
  std::ofstream(file, std::ios::binary) << p.bytes;
  p.signature = base64_of(keys.sign(file, legacy));
  return p;
}

SignedPackage UpdateRig::deb(const std::string& version) {
  const auto root = work_ / ("deb" + std::to_string(counter_++));
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/talvex-fixture");
  std::ofstream(root / "DEBIAN/control") << "Package: talvex-app\nVersion: " << version
                                         << "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                            "Description: update fixture\n";
  std::ofstream(root / "usr/share/talvex-fixture/version") << version << "\n";
  // The package goes beside its source folder, as deb0.deb next to deb0, so it cannot end up
  // inside itself.
  const auto out = root.string() + ".deb";
  auto built = run_process({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), out});
  if (built.exit_code != 0) throw std::runtime_error("dpkg-deb: " + built.err);
  return sign(read_file(out).value());
}

SignedPackage UpdateRig::rpm(const std::string& version) {
  const auto top = work_ / ("rpm" + std::to_string(counter_++));
  fs::create_directories(top);
  std::ofstream(top / "fixture.spec") << "Name: talvex-app\nVersion: " << version
                                      << "\nRelease: 1\nSummary: update fixture\nLicense: MIT\nBuildArch: noarch\n"
                                         "%description\nupdate fixture\n%files\n";
  // _topdir moves rpmbuild's whole tree into the work folder, away from the user's home.
  auto built = run_process({"rpmbuild", "--quiet", "-bb", "--define", "_topdir " + top.string(),
                            (top / "fixture.spec").string()});
  if (built.exit_code != 0) throw std::runtime_error("rpmbuild: " + built.err);
  // rpmbuild puts the package in a folder named for the architecture, so the search goes below
  // RPMS.
  for (const auto& e : fs::recursive_directory_iterator(top / "RPMS"))
    if (e.path().extension() == ".rpm") return sign(read_file(e.path()).value());
  throw std::runtime_error("rpmbuild made no package");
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
  // The entry is keyed by the architecture of this build.
  j["platforms"]["linux-" + build_arch()] = entry;
  return dump_json(j);
}

UpdaterConfig UpdateRig::config(std::vector<std::string> endpoints) const {
  UpdaterConfig c;
  c.endpoints = std::move(endpoints);
  c.pubkey = keys.public_key_base64();
  c.current_version = "0.1.20";
  c.timeout = std::chrono::seconds(30);
  // The folder is removed with the rig, so the rig must outlive an updater that uses this.
  c.download_root = downloads.path();
  return c;
}

}  // namespace talvex::test
