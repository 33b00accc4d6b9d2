#pragma once
// The root certificates the program trusts, compiled in at build time from Debian's Mozilla root
// set, so TLS never depends on what the user's system store or the build machine's store holds. A
// test build links its own bytes in place of the generated ones, the way it links its own model table.
#include <cstddef>
#include <string_view>

namespace talvex {

// Concatenated PEM certificates.
std::string_view compiled_trust_roots_pem();

namespace embedded {
extern const unsigned char kTrustRootsPem[];  // followed by a NUL that is not counted
extern const std::size_t kTrustRootsPemSize;
}  // namespace embedded

}  // namespace talvex
