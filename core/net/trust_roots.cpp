/*
 * Hands out the linked-in PEM bytes without copying them.
 */
#include "core/net/trust_roots.h"

namespace talvex {

std::string_view compiled_trust_roots_pem() {
  return {reinterpret_cast<const char*>(embedded::kTrustRootsPem), embedded::kTrustRootsPemSize};
}

}  // namespace talvex
