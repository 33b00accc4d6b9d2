/*
 * Runs the report queue on real temporary folders and checks what it leaves on disk: names, order,
 * permission bits and removals. A file's name carries its prefix, time, process id and sequence
 * number; listing and pruning work from that name, and the content counts once the file is read.
 * Names and contents that queue_report would not write are planted with touch. The last tests
 * cover folders that are links or belong to another user.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/diag/report_queue.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {

void touch(const fs::path& p, const std::string& text = "{}") { std::ofstream(p) << text; }

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

}  // namespace

TEST(ReportQueue, FirstFileCreatesPrivateFolderAndSequenceCounts) {
  test::TempDir dir;
  const fs::path folder = dir / "data" / "Lumen Quokkas" / "reports";
  Report r;
  r.kind = "panic";
  auto first = queue_report(folder, "panic", r, 100);
  auto second = queue_report(folder, "panic", r, 100);
  ASSERT_TRUE(first && second);
  const std::string pid = std::to_string(::getpid());
  const std::string a = first->filename().string(), b = second->filename().string();
  EXPECT_TRUE(a.starts_with("panic-100-" + pid + "-")) << a;
  // Reads the digits after the last dash; stoul stops at the dot, so "-7.json" gives 7. This
  // number keeps two reports of the same second and process apart.
  const auto seq = [](const std::string& n) { return std::stoul(n.substr(n.rfind('-') + 1)); };
  EXPECT_EQ(seq(b), seq(a) + 1);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_report(*first), r);
  EXPECT_EQ(names(list_queued_reports(folder)).size(), 2u);
}

TEST(ReportQueue, NamesOrderAndPruneBoundary) {
  test::TempDir dir;
  const fs::path f = dir.path();
  // Of the two panic files with time 200, 9 is created before 3 but must be listed after it, so
  // the order comes from the names and not from creation. A name without a time sorts before the
  // dated ones.
  for (const char* n : {"errors.json", "errors.tmp", "panic-100-1-0.tmp", "notes.txt", "manual-x.json",
                        "panic-200-9-0.json", "manual-100-9-1.json", "panic-200-3-0.json"})
    touch(f / n);
  touch(f / "panic-\xff-1-0.json");
  EXPECT_EQ(names(list_queued_reports(f)),
            (std::vector<std::string>{"manual-x.json", "manual-100-9-1.json",
                                      "panic-200-3-0.json", "panic-200-9-0.json"}));
  EXPECT_FALSE(report_file_time(f / "manual-x.json"));
  EXPECT_EQ(report_file_time(f / "panic-+7-1-0.json"), 7);
  // The field after the first dash runs to the next dash or to the end, and the whole of it must
  // be a number: "12.json" fails, "12" passes.
  EXPECT_EQ(report_file_time(f / "panic-12.json"), std::nullopt);
  EXPECT_EQ(report_file_time(f / "panic-12"), 12);

  EXPECT_EQ(report_file_time(f / "panic--5-1-0.json"), std::nullopt);
  // Here the file of time 100 is exactly kReportMaxAge old and stays. One second later it goes,
  // while the files of time 200 are still 99 seconds short of that age.
  EXPECT_EQ(prune_old_reports(f, 100 + kReportMaxAge), 0u);
  EXPECT_TRUE(fs::exists(f / "manual-100-9-1.json"));
  EXPECT_EQ(prune_old_reports(f, 100 + kReportMaxAge + 1), 1u);
  EXPECT_FALSE(fs::exists(f / "manual-100-9-1.json"));
  EXPECT_TRUE(fs::exists(f / "manual-x.json")) << "a file without time never ages out";
  EXPECT_TRUE(fs::exists(f / "errors.json"));
  EXPECT_TRUE(list_queued_reports(f / "missing").empty());
}

TEST(ReportQueue, UnreadableFilesAreSkippedAndLeftInPlace) {
  test::TempDir dir;
  const fs::path f = dir.path();
  Report r;
  r.kind = "panic";
  auto good = queue_report(f, "panic", r, 10);
  ASSERT_TRUE(good);
  touch(f / "panic-5-1-0.json", "not json");
  touch(f / "panic-6-1-0.json", "{\"kind\":\"panic\"," + std::string(kQueueFileReadCap, ' ') + "}");
  // The link leads to a readable report, yet it must not yield a second pair, or one report would
  // be handled twice.
  fs::create_symlink(*good, f / "panic-7-1-0.json");
  fs::create_directory(f / "panic-8-1-0.json");
  auto pairs = read_reports(list_queued_reports(f));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, *good);
  EXPECT_TRUE(fs::exists(f / "panic-5-1-0.json"));
}

TEST(ReportQueue, RefusesFoldersAndNamesPlantedByOthers) {
  test::TempDir dir;
  // A link in place of the folder is not written through.
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "reports");
  EXPECT_FALSE(queue_report(dir / "reports", "panic", Report{}, 1));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // An existing folder of ours with open permissions is made private.
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(ensure_private_folder(dir / "open"));
  struct stat st {};
  ::stat((dir / "open").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder of another user is refused.
  fs::create_directory(dir / "theirs");
  // Root could enter this folder whatever its mode, so the refusal has to come from a check of the
  // owner.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 12345, 12345), 0) << "tests run as root";
  EXPECT_FALSE(ensure_private_folder(dir / "theirs"));
}

TEST(ReportQueue, FallbackFolderIsPerUserNeverShared) {
  {
    test::ScopedEnv home("HOME", "/home/u");
    test::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(reports_folder(), fs::path("/x/data/Lumen Quokkas/reports"));
    // A relative value is ignored in favour of HOME, so the folder does not depend on the working
    // directory.
    test::ScopedEnv relative("XDG_DATA_HOME", "relative");
    EXPECT_EQ(reports_folder(), fs::path("/home/u/.local/share/Lumen Quokkas/reports"));
  }
  EXPECT_EQ(private_temp_folder_name("/var/tmp", 1000), fs::path("/var/tmp/lumen-quokkas-1000"));

  test::TempDir dir;
  const fs::path planted = dir / "lumen-quokkas-0";
  fs::create_directory(dir / "attacker");
  fs::create_directory_symlink(dir / "attacker", planted);
  // The link sits two levels above the requested folder, so the check has to cover parents and not
  // just the last part.
  EXPECT_FALSE(ensure_private_folder(planted / "Lumen Quokkas" / "reports"));
  fs::remove(planted);
  ASSERT_TRUE(ensure_private_folder(planted / "Lumen Quokkas" / "reports"));
  struct stat st {};
  ::stat(planted.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
