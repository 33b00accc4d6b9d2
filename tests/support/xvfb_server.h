#pragma once
// A second X server a test starts itself, for what the environment's own display cannot show: here
// an Xvfb without the RECORD extension, on which the global key listener fails as it does on a
// desktop that lacks it.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"

namespace talvex::test {

class XvfbServer {
 public:
  // Starts Xvfb with these extra arguments and waits (generously) until it takes connections.
  explicit XvfbServer(const std::vector<std::string>& extra_args);
  ~XvfbServer();  // asks the server to end, so it removes its socket and lock file
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  std::string display_;
};

}  // namespace talvex::test
