#pragma once
// Handing back the pages of libraries the program no longer runs: ones opened for a part that has
// finished (the web engine once its window has closed, the GL drivers the toolkit probes at start)
// stay loaded, as they cannot be unloaded, but their code need not stay mapped.
#include <cstdint>
#include <set>

namespace talvex {

// The shared objects loaded in this process, by load address. Cheap: the loader's own list.
using LoadedLibraries = std::set<std::uintptr_t>;
LoadedLibraries loaded_libraries();

// Unmaps the pages of the read-only segments (code, constants) of the libraries loaded since
// `before`. Nothing is lost: the loader never writes those segments (libraries that relocate their
// code are skipped) and a later call into such a library faults its pages back in from the page
// cache, which keeps them. Returns the bytes of the segments.
std::uint64_t release_library_pages_since(const LoadedLibraries& before);

}  // namespace talvex
