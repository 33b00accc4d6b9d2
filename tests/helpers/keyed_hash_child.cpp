// Prints the keyed hash of its argument in this process, as 16 hex digits and a line feed.
#include <cinttypes>
#include <cstdio>

#include "core/runtime/keyed_hash.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%016" PRIx64 "\n", talvex::keyed_hash(argv[1]));
  return 0;
}
