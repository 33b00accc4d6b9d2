#pragma once
// The calling thread's stack as absolute instruction addresses, and their symbols and source lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvex {

struct StackFrame {
  std::uintptr_t pc = 0;
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty when unknown
  int line = 0;
};

// Return addresses of the calling thread, innermost first, without this function's own frame and
// `skip` more.
std::vector<std::uintptr_t> capture_stack(int skip = 0);
// The same into a fixed buffer, without allocating: usable in a crash signal handler once
// prepare_stack_capture() has run.
std::size_t capture_stack_raw(std::uintptr_t* out, std::size_t max);
// Loads the unwinder's pieces up front so a capture in a signal handler needs nothing new.
void prepare_stack_capture();

// Symbols and lines of this executable for the addresses (inlined calls give several frames). `first_exact`
// says the first address is the faulting instruction rather than a return address. `shift` is added
// to each address before the lookup (to map another run's addresses onto this one); when `range`
// is given only addresses inside it are looked up.
std::vector<std::vector<StackFrame>> symbolize_stack(const std::vector<std::uintptr_t>& pcs, bool first_exact = false,
                                                     std::intptr_t shift = 0,
                                                     std::optional<std::pair<std::uintptr_t, std::uintptr_t>> range = {});
// One entry per address: "{index}: 0x{address} {function}" and "    at {file}:{line}" lines.
std::string format_stack(const std::vector<std::uintptr_t>& pcs, const std::vector<std::vector<StackFrame>>& frames);

}  // namespace talvex
