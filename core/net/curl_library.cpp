/*
 * Loads libcurl with dlopen and fills a table of function pointers for callers to go through.
 * open_curl_library() does the loading and gives up on a partly resolved table; curl_library()
 * adds a mutex and a cached pointer, so later calls get the table of the first success. The
 * pointer is set last, after curl_global_init has succeeded.
 */
#include "core/net/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/library_table.h"

namespace talvex {

Result<const CurlLibrary*> open_curl_library(const char* file) {
  ::dlerror();
  // RTLD_NOW makes unresolved dependencies fail here rather than at a later call; RTLD_LOCAL keeps
  // libcurl's symbols from resolving those of libraries loaded afterwards.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(Error("cannot open the HTTPS library", {why ? why : file}));
  }
  auto lib = std::make_unique<CurlLibrary>();
  std::string missing;
  resolve_symbol(handle, "curl_global_init", lib->global_init, missing);
  resolve_symbol(handle, "curl_easy_init", lib->easy_init, missing);
  resolve_symbol(handle, "curl_easy_setopt", lib->easy_setopt, missing);
  resolve_symbol(handle, "curl_easy_perform", lib->easy_perform, missing);
  resolve_symbol(handle, "curl_easy_getinfo", lib->easy_getinfo, missing);
  resolve_symbol(handle, "curl_easy_cleanup", lib->easy_cleanup, missing);
  resolve_symbol(handle, "curl_easy_strerror", lib->easy_strerror, missing);
  resolve_symbol(handle, "curl_slist_append", lib->slist_append, missing);
  resolve_symbol(handle, "curl_slist_free_all", lib->slist_free_all, missing);
  resolve_symbol(handle, "curl_url", lib->url, missing);
  resolve_symbol(handle, "curl_url_cleanup", lib->url_cleanup, missing);
  resolve_symbol(handle, "curl_url_set", lib->url_set, missing);
  resolve_symbol(handle, "curl_url_get", lib->url_get, missing);
  resolve_symbol(handle, "curl_free", lib->free, missing);
  // One missing function rejects the whole library, so users of the table need no null checks.
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail("the HTTPS library lacks " + missing);
  }
  // A transfer on another thread may still be calling through the table at exit.
  return keep_for_the_process(std::move(lib));
}

Result<const CurlLibrary*> curl_library() {
  static std::mutex mutex;
  static const CurlLibrary* opened = nullptr;
  // Held through loading and curl_global_init, so a second thread waits instead of initialising in
  // parallel.
  std::lock_guard lock(mutex);
  if (opened) return opened;
  auto lib = open_curl_library(kCurlLibraryFile);
  if (!lib) return lib;
  if (const CURLcode rc = (*lib)->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(std::string("cannot start the HTTPS library: ") + (*lib)->easy_strerror(rc));
  opened = *lib;
  return opened;
}

}  // namespace talvex
