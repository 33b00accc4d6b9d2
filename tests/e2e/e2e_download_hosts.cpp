// The test build's download hosts: every source is the fixture server the test names in
// TALVEX_E2E_MODEL_HOST (its port is chosen when it starts). Linked only into the test build, in place
// of the shipped hosts; without the variable the sources are a loopback port nothing listens on.
#include <cstdlib>

#include "config/download_hosts.h"

namespace talvex {

const DownloadHosts& model_download_hosts() {
  static const DownloadHosts hosts = [] {
    const char* host = std::getenv("TALVEX_E2E_MODEL_HOST");
    const std::string base = host && *host ? host : "https://127.0.0.1:9";
    return DownloadHosts{base, base, base};
  }();
  return hosts;
}

}  // namespace talvex
