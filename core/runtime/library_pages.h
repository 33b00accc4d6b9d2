#pragma once
// Handing back the pages of libraries a part of the program no longer runs: the web engine's stay
// loaded once its window has closed (they cannot be unloaded), but their code need not stay mapped.
#include <cstdint>
#include <set>
#include <utility>

namespace talvex {

// The files mapped into this process, as (device, inode).
using MappedFiles = std::set<std::pair<std::uint64_t, std::uint64_t>>;
MappedFiles mapped_files();

// Unmaps the resident pages of the shared libraries mapped since `before`, where that loses
// nothing: only private mappings nobody may write and that hold no page of their own (so relocated
// data stays), never locked or device memory. A later call into such a library faults its pages
// back in from the page cache, which keeps them. Returns the bytes that were resident there.
std::uint64_t release_library_pages_since(const MappedFiles& before);

}  // namespace talvex
