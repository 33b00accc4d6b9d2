#pragma once
// Function tables of libraries the program opens at run time.
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvex {

// Looks `name` up in the opened library into `slot`; the first name not found goes into `missing`.
template <typename Fn>
void resolve_symbol(void* handle, const char* name, Fn& slot, std::string& missing) {
  slot = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
}

// Keeps a table for the life of the process, like the library behind it, and gives its address:
// tables are never destroyed, so a thread still calling through one at exit never reads freed memory.
template <typename Table>
const Table* keep_for_the_process(std::unique_ptr<Table> table) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<const Table>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(table));
  return kept->back().get();
}

}  // namespace talvex
