#pragma once
// Opens the page module (the web view on WebKitGTK) the first time a window needs it. It is looked
// for next to the executable (the build tree) and in the program's private library folder (the
// installed package); nothing in the environment redirects it. Once opened it stays for the life
// of the process: the engine's types cannot be unregistered.
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/error.h"
#include "shell/page.h"

namespace talvex {

// Where the module is looked for, in order, for the running executable.
std::vector<std::string> page_module_candidates();

// Main thread. path empty: the first candidate that exists. The result is kept once opened;
// a failure is tried again on the next call.
Result<PageFactory> load_page_module(const std::string& path = {});

// Main thread, with no window left: unmaps what the libraries the module brought keep resident
// (see release_library_pages_since). Returns the bytes unmapped; 0 before the module was opened.
std::uint64_t release_page_module_pages();

}  // namespace talvex
