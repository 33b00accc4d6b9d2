#pragma once
// Release fixtures for updater tests: a signing key pair of the real minisign tool, packages signed
// with it, manifests that name them, and the test CA that the loopback HTTPS servers serving them use.
#include <atomic>
#include <memory>
#include <string>

#include "core/update/https_release_transport.h"
#include "core/update/updater.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_tls.h"

namespace talvex::test {

struct SignedPackage {
  std::string bytes;
  std::string signature;  // base64 of the .minisig text, as manifests carry it
};

class UpdateRig {
 public:
  UpdateRig();
  // A package of `size` bytes whose content depends on seed, signed (legacy form on request).
  SignedPackage package(std::size_t size, unsigned seed = 1, bool legacy = false);
  // A real deb package "talvex-app" of the given version (built by dpkg-deb, with one small file) or
  // a real rpm package (built by rpmbuild, no files), signed.
  SignedPackage deb(const std::string& version);
  SignedPackage rpm(const std::string& version);
  SignedPackage sign(std::string bytes, bool legacy = false);
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) const;
  UpdaterConfig config(std::vector<std::string> endpoints) const;
  std::shared_ptr<ReleaseTransport> transport() const { return std::make_shared<HttpsReleaseTransport>(ca.ca_pem()); }

  TestCertificates ca;
  MinisignKeys keys;
  TempDir downloads;

 private:
  TempDir work_;
  unsigned counter_ = 0;
};

}  // namespace talvex::test
