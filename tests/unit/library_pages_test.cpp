#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/library_pages.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

// Built beside the tests from tests/fixtures/same_size_library.c: 2 MiB of read-only constants,
// and 2 MiB of writable state its constructor fills. Closing one and opening the other puts the
// second where the first was.
constexpr char kConstantsLibrary[] = TALVEX_SAME_SIZE_CONSTANTS;
constexpr char kStateLibrary[] = TALVEX_SAME_SIZE_STATE;
constexpr std::uint64_t kFixtureSize = 2u << 20;
constexpr unsigned kConstantsSum = 3;

using ConstantsSum = unsigned (*)();
using StateIntact = int (*)();

std::uint64_t page_kib() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024; }

// The resident size of each mapping of `name` that holds only the file's pages, never written:
// its code and constants, and not the relocated data the loader made read-only after writing it.
std::vector<std::uint64_t> unwritten_resident_kib(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<std::uint64_t> out;
  bool ours = false;
  std::uint64_t rss = 0;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (fields >> range >> perms >> offset >> device >> inode && range.find('-') != std::string::npos) {
      fields >> path;
      ours = path.find(name) != std::string::npos && perms.size() == 4 && perms[1] != 'w';
    } else if (ours && line.starts_with("Rss:")) {
      rss = std::stoull(line.substr(4));
    } else if (ours && line.starts_with("Anonymous:") && std::stoull(line.substr(10)) == 0) {
      out.push_back(rss);
    }
  }
  return out;
}

std::uintptr_t load_address(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map->l_addr : 0;
}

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
  // What stays is the data the loader wrote (relocations), which is the library's own copy, and the
  // pages a read-only segment shares with its neighbours.
  EXPECT_LT(test::resident_kib_of("libsqlite3.so") * 2, loaded);
  const std::vector<std::uint64_t> unwritten = unwritten_resident_kib("libsqlite3.so");
  EXPECT_GE(unwritten.size(), 2u);
  for (const std::uint64_t kib : unwritten) EXPECT_LE(kib, 2 * page_kib());
  EXPECT_GE(test::resident_kib_of("/libc.so") + 64, libc_before);

  EXPECT_EQ(version(), number);
  EXPECT_EQ(complete("select 1;"), 1);
  EXPECT_EQ(complete("select"), 0);
  EXPECT_EQ(release_library_pages_since(loaded_libraries()), 0u);  // nothing new since a fresh snapshot
  dlclose(lib);
}

// The snapshot tells a library from another the loader later put at its address: that one is new
// and gives its pages back; the same library opened again there is the one the snapshot saw.
TEST(LibraryPages, ALibraryLoadedWhereAnotherWasClosedIsNewUnlessItIsTheSameLibrary) {
  const struct {
    const char* in_snapshot;
    const char* then_opened;
    bool released;
  } cases[] = {
      {kStateLibrary, kConstantsLibrary, true},
      {kConstantsLibrary, kConstantsLibrary, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in_snapshot) + " closed, then " + c.then_opened + " opened");
    void* first = dlopen(c.in_snapshot, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << dlerror();
    const std::uintptr_t address = load_address(first);
    const LoadedLibraries before = loaded_libraries();
    ASSERT_TRUE(before.contains(address));
    ASSERT_EQ(dlclose(first), 0);

    void* second = dlopen(c.then_opened, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    ASSERT_EQ(load_address(second), address) << "the loader put the second library elsewhere";
    const std::uint64_t released = release_library_pages_since(before);
    if (c.released)
      EXPECT_GE(released, kFixtureSize - 2 * 1024 * page_kib());
    else
      EXPECT_EQ(released, 0u);
    auto sum = reinterpret_cast<ConstantsSum>(dlsym(second, "same_size_constants_sum"));
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum(), kConstantsSum);
    dlclose(second);
  }
}

[[noreturn]] void fail_child(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(3);
}

// One thread opens the constants library, closes it and opens the state library, which the loader
// maps where the constants were, checks the state and closes it, again and again; the calling
// thread releases meanwhile. Both run on one processor, so either is stopped at any point while the
// other runs, as on a busy machine.
[[noreturn]] void release_beside_a_loader(std::chrono::steady_clock::duration length) {
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  if (cpu >= 0) CPU_SET(cpu, &one);
  if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) fail_child("cannot keep to one processor");
  const LoadedLibraries before = loaded_libraries();
  std::atomic<bool> done = false;
  long cycles = 0;
  std::thread loader([&] {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      void* constants = dlopen(kConstantsLibrary, RTLD_NOW | RTLD_LOCAL);
      auto sum = constants ? reinterpret_cast<ConstantsSum>(dlsym(constants, "same_size_constants_sum")) : nullptr;
      if (!sum || sum() != kConstantsSum) fail_child("the constants read back wrong");
      // Pausing gives the processor to the release while the constants are loaded, and then
      // while the state is mapped where they were: the two moments a stale range does harm.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      dlclose(constants);
      void* state = dlopen(kStateLibrary, RTLD_NOW | RTLD_LOCAL);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      auto intact = state ? reinterpret_cast<StateIntact>(dlsym(state, "same_size_state_intact")) : nullptr;
      if (!intact || !intact()) fail_child("the state the constructor wrote was lost");
      dlclose(state);
      ++cycles;
    }
    done = true;
  });
  long gave_back = 0;
  while (!done)
    if (release_library_pages_since(before) > 0) ++gave_back;
  loader.join();
  std::fprintf(stderr, "%ld cycles, gave pages back %ld times\n", cycles, gave_back);
  std::_Exit(0);
}

// The release advises its ranges while the loader cannot unmap them: never a range that another
// library, loaded meanwhile at the same address, now holds.
TEST(LibraryPagesDeathTest, ReleasingBesideAThreadThatLoadsAndClosesLibrariesLeavesTheirMemoryIntact) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(release_beside_a_loader(std::chrono::seconds(2)), testing::ExitedWithCode(0),
              "[1-9][0-9]* cycles, gave pages back [1-9][0-9]* times");
}

}  // namespace
}  // namespace talvex
