/*
 * Starts copies of /bin/sleep, changes each file on disk while its process runs, and checks what
 * program_file_of makes of the process's exe link: the path if a runnable file still stands there,
 * otherwise an empty path.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/runtime/fs.h"
#include "tests/support/background_process.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using test::BackgroundProcess;
using test::TempDir;

// A program runs from a file of its own; then the file changes under it, and its executable link is
// read as the program reads its own.
TEST(ProgramFile, ReplacedOrRemovedUnderTheRunningProgram) {
  const fs::path sleep = fs::canonical("/bin/sleep");
  auto copy_to = [&](const fs::path& to) { fs::copy_file(sleep, to, fs::copy_options::overwrite_existing); };
  struct Case {
    const char* name;
    const char* file_name;
    std::function<void(const fs::path& file)> change;
    bool found;  // else empty
  } cases[] = {
      {"left in place", "talvex", [](const fs::path&) {}, true},
      {"replaced by rename, as a package update does", "talvex",
       [&](const fs::path& f) {
         // Renaming over the file unlinks the running image, so the kernel marks the link as
         // deleted although a good program stands at the path.
         copy_to(f.string() + ".new");
         fs::rename(f.string() + ".new", f);
       },
       true},
      {"removed", "talvex", [](const fs::path& f) { fs::remove(f); }, false},
      {"replaced by a file that cannot run", "talvex",
       [](const fs::path& f) {
         // Mode 0644 has no execute bit, so a file exists at the path but does not count as the
         // program.
         ASSERT_TRUE(atomic_replace(f.string() + ".new", "text", 0644));
         fs::rename(f.string() + ".new", f);
       },
       false},
      {"its own name ends as a removed file's does", "talvex (deleted)", [](const fs::path&) {}, true},
      {"that one removed", "talvex (deleted)", [](const fs::path& f) { fs::remove(f); }, false},
  };
  // Linux appends " (deleted)" to the link of an unlinked file, so the link text alone cannot
  // settle the last two rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / c.file_name;
    copy_to(file);
    BackgroundProcess p({file.string(), "600"});
    const fs::path link = "/proc/" + std::to_string(p.pid()) + "/exe";
    std::error_code ec;
    // Changing the file before the child has executed it would test a failed start instead.
    ASSERT_TRUE(test::wait_until([&] { return fs::read_symlink(link, ec) == file; }));  // started
    c.change(file);
    EXPECT_EQ(program_file_of(link), c.found ? file : fs::path());
  }
  EXPECT_EQ(running_program(), fs::read_symlink(kOwnImageLink));
  EXPECT_EQ(program_file_of("/nonexistent/exe"), fs::path());
}

}  // namespace
}  // namespace talvex
