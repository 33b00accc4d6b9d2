#pragma once
// Readers that take a path get the input through an anonymous in-memory file named by its
// /proc/self/fd entry: nothing touches the disk and parallel runs never share a name.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

class MemoryFile {
 public:
  explicit MemoryFile(std::string_view data) : fd_(::memfd_create("talvex-fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      FUZZ_CHECK(n > 0);
      off += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace talvex::fuzz
