#include "core/runtime/library_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace talvex {

namespace {

// A library whose code the loader patched (text relocations) holds private copies of its pages.
bool relocates_its_code(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr); d->d_tag != DT_NULL;
         ++d)
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
  }
  return false;
}

struct Range {
  std::uintptr_t start, end;
};

}  // namespace

LoadedLibraries loaded_libraries() {
  LoadedLibraries out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        static_cast<LoadedLibraries*>(data)->insert(info->dlpi_addr);
        return 0;
      },
      &out);
  return out;
}

std::uint64_t release_library_pages_since(const LoadedLibraries& before) {
  struct Walk {
    const LoadedLibraries* before;
    std::uintptr_t page;
    std::vector<Range> ranges;
  } walk{&before, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), {}};
  // Collected first, advised after: the loader's lock is held while the list is walked.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Walk*>(data);
        if (w.before->contains(info->dlpi_addr) || !info->dlpi_name || !info->dlpi_name[0] || relocates_its_code(*info))
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          // Whole pages inside the segment only: a page it shares with a neighbour stays.
          const std::uintptr_t from = (info->dlpi_addr + ph.p_vaddr + w.page - 1) & ~(w.page - 1);
          const std::uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(w.page - 1);
          if (to > from) w.ranges.push_back({from, to});
        }
        return 0;
      },
      &walk);
  std::uint64_t released = 0;
  for (const auto& r : walk.ranges)
    if (::madvise(reinterpret_cast<void*>(r.start), r.end - r.start, MADV_DONTNEED) == 0) released += r.end - r.start;
  return released;
}

}  // namespace talvex
