#pragma once
// Where the last exception thrown on a worker thread came from. By the time the thread wrapper's
// catch-all sees a foreign exception its frames are gone; the stack kept at the throw names them.
#include <cstdint>
#include <typeinfo>
#include <vector>

namespace talvex {

// Starts keeping throw stacks on the calling thread (worker threads turn it on).
void keep_throw_stacks(bool on);
// The stack of the last throw on this thread when it threw an exception of this type, else empty.
std::vector<std::uintptr_t> last_throw_stack(const std::type_info* type);

}  // namespace talvex
