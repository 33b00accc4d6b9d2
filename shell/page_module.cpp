/*
 * Finds the page module, opens it with dlopen and hands out its factory function. load_page_module
 * records which libraries are mapped before its first open, and release_page_module_pages passes
 * that record on to tell the module's libraries from the program's own.
 */
#include "shell/page_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/runtime/library_pages.h"

namespace talvex {

std::vector<std::string> page_module_candidates() {
  std::error_code ec;
  // The link names the real program file, so a start through a symbolic link still looks beside
  // that file.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path();
  return {(dir / kPageModuleFile).string(), (dir / ".." / "lib" / "talvex" / kPageModuleFile).string()};
}

namespace {

// What was mapped before the module first opened: the program's own libraries, kept resident.
std::optional<LoadedLibraries>& before_module() {
  static std::optional<LoadedLibraries> libraries;  // main thread only
  return libraries;
}

}  // namespace

Result<PageFactory> load_page_module(const std::string& path) {
  static std::map<std::string, PageFactory> opened;  // main thread only
  std::string chosen = path;
  if (chosen.empty()) {
    auto candidates = page_module_candidates();
    for (const auto& c : candidates)
      if (::access(c.c_str(), R_OK) == 0) {
        chosen = c;
        break;
      }
    if (chosen.empty())
      return fail("no " + std::string(kPageModuleFile) + " next to the program" +
                  (candidates.empty() ? "" : " (" + candidates.front() + ")"));
  }
  if (auto it = opened.find(chosen); it != opened.end()) return it->second;
  // Recorded once and before dlopen: a later snapshot would count the module's own libraries as
  // the program's and leave their pages out of the release.
  if (!before_module()) before_module() = loaded_libraries();
  // RTLD_NODELETE: the engine registers types and threads that must outlive any close.
  void* lib = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) {
    const char* why = dlerror();
    return fail(why ? why : "cannot open " + chosen);
  }
  auto factory = reinterpret_cast<PageFactory>(dlsym(lib, kPageFactorySymbol));
  if (!factory) {
    dlclose(lib);
    return fail(chosen + " lacks " + kPageFactorySymbol);
  }
  // Stored after both checks have passed, so a failed open or a missing symbol leaves no entry
  // behind.
  opened[chosen] = factory;
  return factory;
}

std::uint64_t release_page_module_pages() {
  return before_module() ? release_library_pages_since(*before_module()) : 0;
}

}  // namespace talvex
