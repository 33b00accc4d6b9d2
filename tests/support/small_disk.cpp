#include "tests/support/small_disk.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvex::test {

bool run_on_small_disk(const std::filesystem::path& at, std::size_t bytes, const std::function<void()>& body) {
  bool mounted = false;
  std::thread runner([&] {
    // The namespace belongs to this thread alone; it must not pass its mounts back to the machine's.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
    mounted = true;
    body();
    ::umount2(at.c_str(), MNT_DETACH);
  });
  runner.join();
  return mounted;
}

std::size_t fill_disk_with(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t total = 0;
  const std::vector<char> block(4096, 'f');
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      size /= 2;  // the last page may take a part
    }
  }
  ::close(fd);
  return total;
}

}  // namespace talvex::test
