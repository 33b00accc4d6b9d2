// Prints the descriptors this process was started with, one number a line (the folder listing's
// own descriptor left out).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 1;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) std::printf("%d\n", fd);
  }
  closedir(dir);
  return 0;
}
