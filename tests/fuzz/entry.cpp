// libFuzzer's entry point for one target, chosen at build time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_target.h"

#ifndef TALVEX_FUZZ_TARGET_FN
#error "TALVEX_FUZZ_TARGET_FN names the target function"
#endif

namespace talvex::fuzz {
void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}
}  // namespace talvex::fuzz

// C linkage keeps the name unmangled, so libFuzzer's driver can link to it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view borrows libFuzzer's buffer for this call only and may contain NUL bytes, hence the
  // explicit size.
  talvex::fuzz::TALVEX_FUZZ_TARGET_FN(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
