#pragma once
// libcurl opened at run time, by the first HTTPS request: a start at login makes none for minutes,
// and loading libcurl with the TLS, Kerberos and LDAP libraries it brings is most of the dynamic
// loader's work before main(). The header gives the types and constants only.
#include <curl/curl.h>

#include "core/runtime/error.h"

namespace talvex {

inline constexpr char kCurlLibraryFile[] = "libcurl.so.4";

// The functions of libcurl the HTTPS client calls, resolved from the opened library.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
};

// Opens `file` through the system's library search and resolves every function. Errors: "cannot
// open the HTTPS library: {loader's reason}", "the HTTPS library lacks {function}". An opened
// library stays loaded for the life of the process and its table with it.
Result<const CurlLibrary*> open_curl_library(const char* file);

// kCurlLibraryFile, opened and initialised by the first call that succeeds and kept; a failure is
// tried again at the next call.
Result<const CurlLibrary*> curl_library();

}  // namespace talvex
