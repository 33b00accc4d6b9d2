#include "core/runtime/library_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

namespace {

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  char perms[5] = {};
  std::uint64_t dev = 0, inode = 0;
  std::string path;
  std::uint64_t rss_kib = 0, anonymous_kib = 0;
  bool special = false;  // locked, I/O or raw page frames
};

// "7f..-7f.. r-xp 00001000 08:01 1234   /usr/lib/x86_64-linux-gnu/libz.so.1.2.13"
bool parse_header(const std::string& line, Mapping& m) {
  unsigned long start = 0, end = 0, offset = 0, inode = 0;
  unsigned major = 0, minor = 0;
  int path_at = 0;
  if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %x:%x %lu %n", &start, &end, m.perms, &offset, &major, &minor, &inode,
                  &path_at) < 7)
    return false;
  m.start = start;
  m.end = end;
  m.dev = (std::uint64_t{major} << 32) | minor;
  m.inode = inode;
  m.path = path_at > 0 && static_cast<std::size_t>(path_at) <= line.size() ? line.substr(static_cast<std::size_t>(path_at)) : "";
  return true;
}

std::uint64_t field_kib(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? 0 : std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
}

// A shared library's file: "libfoo.so" or "libfoo.so.1.2", still on disk.
bool shared_library(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return false;
  const auto name = std::string_view(path).substr(path.rfind('/') + 1);
  const auto so = name.find(".so");
  return so != std::string_view::npos && (so + 3 == name.size() || name[so + 3] == '.');
}

template <typename Fn>
void each_mapping(Fn&& fn) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping current;
  bool have = false;
  while (std::getline(smaps, line)) {
    Mapping next;
    if (parse_header(line, next)) {
      if (have) fn(current);
      current = std::move(next);
      have = true;
    } else if (line.starts_with("Rss:")) {
      current.rss_kib = field_kib(line);
    } else if (line.starts_with("Anonymous:")) {
      current.anonymous_kib = field_kib(line);
    } else if (line.starts_with("VmFlags:")) {
      current.special = line.find(" lo") != std::string::npos || line.find(" io") != std::string::npos ||
                        line.find(" pf") != std::string::npos;
    }
  }
  if (have) fn(current);
}

}  // namespace

MappedFiles mapped_files() {
  MappedFiles files;
  each_mapping([&](const Mapping& m) {
    if (m.inode != 0) files.emplace(m.dev, m.inode);
  });
  return files;
}

std::uint64_t release_library_pages_since(const MappedFiles& before) {
  std::vector<Mapping> chosen;
  each_mapping([&](const Mapping& m) {
    if (m.inode != 0 && m.perms[1] != 'w' && m.perms[3] == 'p' && m.anonymous_kib == 0 && !m.special &&
        m.rss_kib != 0 && shared_library(m.path) && !before.contains({m.dev, m.inode}))
      chosen.push_back(m);
  });
  std::uint64_t released = 0;
  for (const auto& m : chosen)
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) released += m.rss_kib * 1024;
  return released;
}

}  // namespace talvex
