#include "core/runtime/library_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

// Both walks below do their work inside dl_iterate_phdr's callback: the loader holds its lock for
// the whole walk and unmaps a closed library only under that lock, so what a callback reads or
// advises is still the library it was listed as (after the walk, another library, the heap or a
// thread's stack may be mapped there). The callbacks make system calls at most: they neither
// allocate nor call the loader, so they never wait for a lock whose holder waits for the loader's.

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

// Whether a loaded segment maps [vaddr, vaddr + size) from the file: only then is it there to read.
bool mapped_from_file(const dl_phdr_info& info, ElfW(Addr) vaddr, std::size_t size) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && size <= ph.p_filesz && vaddr - ph.p_vaddr <= ph.p_filesz - size)
      return true;
  }
  return false;
}

// The build-id note in the library's mapped image; empty when it has none. The image, not the file
// its name now names, which a package upgrade may have replaced.
std::string_view build_id(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE || !mapped_from_file(info, ph.p_vaddr, ph.p_filesz)) continue;
    const std::size_t align = ph.p_align == 8 ? 8 : 4;
    const auto pad = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
    const auto* at = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
    std::size_t left = ph.p_filesz;
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const std::size_t name_size = pad(note.n_namesz), after_header = left - sizeof note;
      if (name_size > after_header || note.n_descsz > after_header - name_size) break;
      const char* desc = at + sizeof note + name_size;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(at + sizeof note, "GNU", 4) == 0)
        return {desc, note.n_descsz};
      const std::size_t size = sizeof note + name_size + pad(note.n_descsz);
      if (size >= left) break;
      at += size;
      left -= size;
    }
  }
  return {};
}

// The loader's list as the walk saw it, written into room reserved before the walk.
struct Listing {
  struct Entry {
    std::uintptr_t base;
    std::size_t name_at, name_size, id_at, id_size;
  };
  std::vector<Entry> entries;
  std::string text;  // names and build-ids, back to back
  std::size_t entries_needed = 0, text_needed = 0;
};

}  // namespace

LoadedLibraries loaded_libraries() {
  Listing listing;
  // The first walk only measures; each next one has room for twice what the last one found, so a
  // library or two loaded in between still fit.
  do {
    listing.entries.clear();
    listing.entries.reserve(2 * listing.entries_needed);
    listing.text.clear();
    listing.text.reserve(2 * listing.text_needed);
    listing.entries_needed = listing.text_needed = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto& l = *static_cast<Listing*>(data);
          const std::string_view name = info->dlpi_name ? info->dlpi_name : "", id = build_id(*info);
          ++l.entries_needed;
          l.text_needed += name.size() + id.size();
          // What does not fit is only counted: growing here would allocate.
          if (l.entries.size() == l.entries.capacity() || l.text.capacity() - l.text.size() < name.size() + id.size())
            return 0;
          l.entries.push_back({info->dlpi_addr, l.text.size(), name.size(), l.text.size() + name.size(), id.size()});
          l.text.append(name).append(id);
          return 0;
        },
        &listing);
  } while (listing.entries.size() < listing.entries_needed || listing.text.size() < listing.text_needed);
  LoadedLibraries out;
  for (const auto& e : listing.entries)
    out.emplace(e.base,
                LoadedLibrary{listing.text.substr(e.name_at, e.name_size), listing.text.substr(e.id_at, e.id_size)});
  return out;
}

std::uint64_t release_library_pages_since(const LoadedLibraries& before) {
  struct Walk {
    const LoadedLibraries* before;
    std::uintptr_t page;
    std::uint64_t released;
  } walk{&before, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& w = *static_cast<Walk*>(data);
        if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
        if (auto it = w.before->find(info->dlpi_addr);
            it != w.before->end() && it->second.name == info->dlpi_name && it->second.build_id == build_id(*info))
          return 0;
        if (relocates_its_code(*info)) return 0;
        // The ranges are read before any is advised: the program headers lie in the library's first
        // page, which advising drops and a later read would fault back in with its neighbours.
        struct {
          std::uintptr_t from, to;
        } ranges[16];
        std::size_t count = 0;
        const auto advise = [&] {
          for (std::size_t r = 0; r < count; ++r)
            if (::madvise(reinterpret_cast<void*>(ranges[r].from), ranges[r].to - ranges[r].from, MADV_DONTNEED) == 0)
              w.released += ranges[r].to - ranges[r].from;
          count = 0;
        };
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          // Whole pages inside the segment only: a page it shares with a neighbour stays.
          const std::uintptr_t from = (info->dlpi_addr + ph.p_vaddr + w.page - 1) & ~(w.page - 1);
          const std::uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(w.page - 1);
          if (to <= from) continue;
          ranges[count++] = {from, to};
          if (count == std::size(ranges)) advise();
        }
        advise();
        return 0;
      },
      &walk);
  return walk.released;
}

}  // namespace talvex
