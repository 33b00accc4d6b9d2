#pragma once
// Release fixtures for updater tests: a signing key pair of the real minisign tool, packages signed
// with it, manifests that name them, and HTTPS servers on the loopback that serve both.
#include <atomic>
#include <memory>
#include <string>

#include "app/update/curl_release_transport.h"
#include "core/update/updater.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/test_https_server.h"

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
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature) const;
  UpdaterConfig config(std::vector<std::string> endpoints) const;
  std::shared_ptr<ReleaseTransport> transport() const { return std::make_shared<CurlReleaseTransport>(ca.ca_pem()); }

  TestCa ca;
  MinisignKeys keys;
  TempDir downloads;

 private:
  TempDir work_;
  unsigned counter_ = 0;
};

}  // namespace talvex::test
