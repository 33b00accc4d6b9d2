#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/update/package_version.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_file.h"

namespace talvex::fuzz {

void rpm_header_target(std::string_view data) {
  ScratchFile file("input.rpm", data);
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  auto version = rpm_package_version(fd);
  ::close(fd);
  if (version) {
    // A string of the header's own store: within the input, and ending at its NUL.
    FUZZ_CHECK(version->size() < data.size());
    FUZZ_CHECK(std::memchr(version->data(), 0, version->size()) == nullptr);
    FUZZ_CHECK(data.find(*version) != std::string_view::npos);
  }
}

}  // namespace talvex::fuzz
