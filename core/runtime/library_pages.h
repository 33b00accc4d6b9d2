#pragma once
// Handing back the pages of libraries the program no longer runs: ones opened for a part that has
// finished (the web engine once its window has closed, the GL drivers the toolkit probes at start)
// stay loaded, as they cannot be unloaded, but their code need not stay mapped.
#include <cstdint>
#include <map>
#include <string>

namespace talvex {

// What tells a library from another loaded later at its address once it is closed: its name and
// the build-id its linker wrote into it (empty when it has none), as its mapped image holds them.
struct LoadedLibrary {
  std::string name;
  std::string build_id;
};

// The shared objects loaded in this process, by load address. Cheap: the loader's own list.
using LoadedLibraries = std::map<std::uintptr_t, LoadedLibrary>;
LoadedLibraries loaded_libraries();

// Unmaps the pages of the read-only segments (code, constants) of the libraries loaded since
// `before`: each one it does not hold, by name and build-id, at its address. Nothing is lost: the
// loader never writes those segments (libraries that relocate their code are skipped) and a later
// call into such a library faults its pages back in from the page cache, which keeps them. Safe
// beside threads that load and close libraries. Returns the bytes of the segments.
std::uint64_t release_library_pages_since(const LoadedLibraries& before);

}  // namespace talvex
