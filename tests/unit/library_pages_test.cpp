#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "core/runtime/library_pages.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

// A library opened after the snapshot gives its pages back and still runs; the libraries mapped
// before it, and its relocated data, stay as they were.
TEST(LibraryPages, OnlyLibrariesMappedSinceTheSnapshotAreReleasedAndTheyStillRun) {
  ASSERT_EQ(test::resident_kib_of("libsqlite3.so"), 0u) << "the test needs a library nothing here has loaded";
  const LoadedLibraries before = loaded_libraries();
  EXPECT_FALSE(before.empty());

  void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto version = reinterpret_cast<int (*)()>(dlsym(lib, "sqlite3_libversion_number"));
  auto complete = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "sqlite3_complete"));
  ASSERT_TRUE(version && complete);
  const int number = version();
  EXPECT_EQ(complete("select 1;"), 1);
  const std::uint64_t loaded = test::resident_kib_of("libsqlite3.so");
  const std::uint64_t libc_before = test::resident_kib_of("/libc.so");
  ASSERT_GT(loaded, 0u);

  const std::uint64_t released = release_library_pages_since(before);
  EXPECT_GT(released, 0u);
  // What stays is the data the loader wrote (relocations), which is the library's own copy.
  EXPECT_LT(test::resident_kib_of("libsqlite3.so") * 2, loaded);
  EXPECT_GE(test::resident_kib_of("/libc.so") + 64, libc_before);

  EXPECT_EQ(version(), number);
  EXPECT_EQ(complete("select 1;"), 1);
  EXPECT_EQ(complete("select"), 0);
  EXPECT_EQ(release_library_pages_since(loaded_libraries()), 0u);  // nothing new since a fresh snapshot
  dlclose(lib);
}

}  // namespace
}  // namespace talvex
