#include "core/runtime/throw_site.h"

#include <dlfcn.h>

#include <cstdlib>

#include "core/runtime/stack_trace.h"

namespace talvex {
namespace {

struct ThrowRecord {
  bool on = false;
  const std::type_info* type = nullptr;
  std::uintptr_t pcs[64];
  std::size_t n = 0;
};
thread_local ThrowRecord t_throw;

using CxaThrow = void (*)(void*, void*, void (*)(void*));

}  // namespace

void keep_throw_stacks(bool on) { t_throw.on = on; }

std::vector<std::uintptr_t> last_throw_stack(const std::type_info* type) {
  if (!type || t_throw.type != type || t_throw.n == 0) return {};
  // The first frame is the throw hook itself.
  return std::vector<std::uintptr_t>(t_throw.pcs + 1, t_throw.pcs + t_throw.n);
}

}  // namespace talvex

// Every throw of the process passes here on its way to the C++ runtime; on worker threads its stack
// is kept (a fixed buffer, no allocation) before the real throw goes on.
// The type is a std::type_info*, declared void* as the compiler itself declares the function.
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static const auto real = reinterpret_cast<talvex::CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  auto& rec = talvex::t_throw;
  if (rec.on) {
    rec.type = static_cast<const std::type_info*>(type);
    rec.n = talvex::capture_stack_raw(rec.pcs, sizeof rec.pcs / sizeof rec.pcs[0]);
  }
  if (!real) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}
