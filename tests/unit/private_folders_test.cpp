#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/diag/report_queue.h"
#include "core/history/history_store.h"
#include "core/model/model_table.h"
#include "core/runtime/fs.h"
#include "core/settings/settings.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

constexpr uid_t kOther = 65534;  // the other local user who got to the temporary folder first

bool is_private_folder_of(const fs::path& dir, uid_t uid) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

bool is_under(const fs::path& path, const fs::path& root) {
  const std::string p = path.lexically_normal().string(), r = root.lexically_normal().string();
  return p.starts_with(r + "/");
}

// What may already hold the folder's name, and whether the name is then used.
TEST(PrivateTempFolder, UsesTheNameOnlyWhenItIsAPrivateFolderOfThisUser) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& name);
    bool name_used;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"our folder, open to all",
       [](const fs::path& n) {
         fs::create_directory(n);
         ::chmod(n.c_str(), 0777);
       },
       true},
      {"a folder of another user",
       [](const fs::path& n) {
         fs::create_directory(n);
         ::chmod(n.c_str(), 0777);
         ASSERT_EQ(::chown(n.c_str(), kOther, kOther), 0) << "tests run as root";
       },
       false},
      {"a link to a folder of ours",
       [](const fs::path& n) {
         fs::create_directory(n.string() + ".target");
         fs::create_directory_symlink(n.string() + ".target", n);
       },
       false},
      {"a file", [](const fs::path& n) { std::fclose(std::fopen(n.c_str(), "w")); }, false},
  };
  const uid_t me = ::geteuid();
  for (const auto& c : cases) {
    test::TempDir temp;
    const fs::path name = private_temp_folder_name(temp.path().string(), me);
    c.plant(name);
    const fs::path got = private_temp_folder_in(temp.path().string(), me);
    EXPECT_EQ(got == name, c.name_used) << c.what << ": " << got;
    EXPECT_TRUE(is_private_folder_of(got, me)) << c.what << ": " << got;
    EXPECT_EQ(got.parent_path(), temp.path()) << c.what;
    // Later calls of the same run agree, so settings read and written land in one place.
    EXPECT_EQ(private_temp_folder_in(temp.path().string(), me), got) << c.what;
  }
  // Nowhere to make a folder and the name not usable: a path where nothing can be read or created.
  const fs::path none = private_temp_folder_in("/proc/self", me);
  EXPECT_TRUE(none.string().starts_with("/dev/null/")) << none;
}

// The child's side: switches to the user, drops the home folder, and looks where everything goes.
[[noreturn]] void run_as_user_without_home(uid_t uid, const fs::path& temp, const fs::path& planted) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(2);
  ::setenv("HOME", "", 1);
  ::setenv("TMPDIR", temp.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "TALVEX_MODEL_DIR"}) ::unsetenv(v);
  Settings s = load_settings();
  if (s.account) {
    std::fprintf(stderr, "planted account loaded\n");
    std::_Exit(3);
  }
  const fs::path root = private_temp_folder();
  if (!is_private_folder_of(root, uid) || root == planted) std::_Exit(4);
  for (const fs::path& p : {settings_path(), history_folder(), model_dir("m1"), reports_folder()}) {
    if (is_under(p, planted) || !is_under(p, root) || is_under(p, temp / "Lumen Quokkas") ||
        is_under(p, temp / "lumen-quokkas")) {
      std::fprintf(stderr, "%s is outside %s\n", p.c_str(), root.c_str());
      std::_Exit(5);
    }
  }
  save_settings(s);
  if (!fs::exists(settings_path())) std::_Exit(6);
  std::_Exit(0);
}

// The whole program's view without a home folder, run as a user without an account entry: another
// user's planted settings, recordings folder and model are neither read nor written into.
TEST(PrivateTempFolder, WithoutAHomeNothingOfAnotherUserIsUsed) {
  constexpr uid_t kVictim = 4242;
  if (::getpwuid(kVictim)) GTEST_SKIP() << "uid " << kVictim << " has an account entry here";
  test::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 01777), 0);
  // Planted both straight in the temporary folder and under the per-user name.
  const fs::path planted = private_temp_folder_name(temp.path().string(), kVictim);
  const std::string planted_settings =
      R"({"account":{"email":"mallory@example.com","refresh_token":"rt-mallory","device_id":null}})";
  for (const fs::path& base : {temp.path(), planted}) {
    fs::create_directories(base / "Lumen Quokkas" / "models" / "m1");
    fs::create_directories(base / "lumen-quokkas" / "recordings");
    ASSERT_TRUE(write_file_in_place(base / "Lumen Quokkas" / "settings.json", planted_settings));
    ASSERT_TRUE(write_file_in_place(base / "Lumen Quokkas" / "models" / "m1" / "verified.json", "{}"));
  }
  for (const auto& e : fs::recursive_directory_iterator(temp.path())) {
    ASSERT_EQ(::chown(e.path().c_str(), kOther, kOther), 0);
    ::chmod(e.path().c_str(), 0777);
  }

  EXPECT_EXIT(run_as_user_without_home(kVictim, temp.path(), planted), ::testing::ExitedWithCode(0), "");
  for (const fs::path& base : {temp.path(), planted}) {
    EXPECT_EQ(read_file(base / "Lumen Quokkas" / "settings.json").value_or(""), planted_settings);
    EXPECT_TRUE(fs::is_empty(base / "lumen-quokkas" / "recordings"));
  }
}

}  // namespace
}  // namespace talvex
