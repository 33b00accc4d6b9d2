// Files the program reads that are not what it wrote: a FIFO (a read would wait for a writer
// forever), a link to an endless device, a file far larger than anything the program writes. Each
// reader refuses them at once and takes its path for an unreadable file; nothing is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/audio/wav_reader.h"
#include "core/diag/error_counts.h"
#include "core/history/history_store.h"
#include "core/model/model_files.h"
#include "core/runtime/fs.h"
#include "core/settings/settings.h"
#include "tests/support/test_util.h"

using namespace talvex;
using talvex::test::TempDir;

namespace {

constexpr std::uint64_t kHuge = std::uint64_t{300} << 20;  // above every reader's cap

struct Oddity {
  const char* name;
  std::function<void(const fs::path&)> make;
};

const Oddity kOddities[] = {
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"a 300 MiB file", [](const fs::path& p) {
       int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kHuge)), 0);  // sparse: no disk space used
       ::close(fd);
     }},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
};

bool exists_as_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(BoundedReads, ReadFileTakesRegularFilesUpToTheirCap) {
  TempDir dir;
  for (const auto& odd : kOddities) {
    SCOPED_TRACE(odd.name);
    const fs::path p = dir / "odd";
    odd.make(p);
    EXPECT_FALSE(read_file(p, 1'024));
    // Any size when the caller allows it, but never a special file.
    auto fd = open_regular_file(p, UINT64_MAX);
    EXPECT_EQ(fd.has_value(), std::string(odd.name) == "a 300 MiB file");
    if (fd) ::close(*fd);
    fs::remove(p);
  }
  const fs::path exact = dir / "exact";
  ASSERT_TRUE(atomic_replace(exact, std::string(1'024, 'x')));
  EXPECT_EQ(read_file(exact, 1'024).value_or(""), std::string(1'024, 'x'));
  auto over = read_file(exact, 1'023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, exact.string() + " is larger than 1023 bytes");
  EXPECT_EQ(read_file("/proc/self/status", 1 << 20).value_or("").substr(0, 5), "Name:") << "files of size 0 in /proc";
}

TEST(BoundedReads, EachReaderTakesOddFilesForUnreadableOnes) {
  for (const auto& odd : kOddities) {
    SCOPED_TRACE(odd.name);
    TempDir dir;

    // Settings: the defaults, and the odd file set aside, not lost (a link stays a link).
    const fs::path settings = dir / "Lumen Quokkas" / "settings.json";
    fs::create_directories(settings.parent_path());
    odd.make(settings);
    if (std::string(odd.name) != "a folder") {
      Settings s = load_settings_from(settings);
      EXPECT_EQ(s.history_days, Settings{}.history_days);
      EXPECT_TRUE(s.install_id.has_value());
      EXPECT_TRUE(exists_as_entry(fs::path(settings.string() + ".bad"))) << "set aside";
      EXPECT_TRUE(fs::is_regular_file(settings)) << "a fresh file in its place";
    }

    // History: the odd record is skipped, the others are listed.
    const fs::path history = dir / "recordings";
    fs::create_directories(history);
    odd.make(history / "1700000000001.json");
    save_history_entry(history, Entry{"1700000000002", 1700000000, 1.0, EntryStatus::Ok, "kept", std::nullopt});
    auto listed = list_history_entries(history);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "1700000000002");
    EXPECT_EQ(load_history_entry(history, "1700000000001"), std::nullopt);
    EXPECT_TRUE(recover_interrupted_entries(history).empty());
    EXPECT_TRUE(exists_as_entry(history / "1700000000001.json")) << "left alone";

    // A recording: an error for playback and recognition.
    odd.make(history / "1700000000002.wav");
    EXPECT_FALSE(load_entry_audio(history, "1700000000002"));

    // Error counts and the model's verification stamps: empty, as for a missing file.
    odd.make(dir / "errors.json");
    EXPECT_EQ(load_error_counts(dir / "errors.json"), ErrorCounts{});
    odd.make(dir / "verified.json");
    EXPECT_TRUE(read_verified(dir.path()).empty());
  }
}
