// What the start-up writes, on the test build of the real binary: the settings file it could not
// read, and the tray's image when the first places for it cannot take it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "core/runtime/fs.h"
#include "tests/e2e/harness.h"
#include "tests/support/settings_aside.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

std::string bytes_of(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

int exit_code(Child& child) {
  auto st = child.wait_exit();
  if (!st) return -2;
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

// Everything in a folder whose name is one of the tray's ("talvex-tray-…", ".talvex-tray-…").
std::vector<std::string> tray_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().find("talvex-tray-") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// settings.json holds a sign-in with one bad member and every name it could be set aside under is a
// folder with something in it: the file can be neither read nor set aside. The whole start (the first
// start's autostart save among it) and the exit leave it as it was, byte for byte.
TEST(StartupSettings, AFileThatCouldNotBeSetAsideOutlivesTheStart) {
  AppHome home;
  const std::string content =
      "{\n  \"ui_lang\": \"en\",\n  \"account\": {\n    \"email\": \"ann@example.com\",\n"
      "    \"refresh_token\": \"rt-1\",\n    \"device_id\": \"dev-1\"\n  },\n"
      "  \"install_id\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n  \"history_days\": 7.5\n}";
  test::block_setting_aside(home.settings_file());
  std::ofstream(home.settings_file(), std::ios::binary) << content;

  App app(home);
  app.wait_ready();
  app.expect_log("talvex: settings: settings.json could not be read nor set aside: Is a directory");
  app.expect_log("talvex: start at login on");
  EXPECT_EQ(bytes_of(home.settings_file()), content);
  app.child().signal(SIGTERM);
  EXPECT_EQ(exit_code(app.child()), 0) << app.log();
  EXPECT_EQ(bytes_of(home.settings_file()), content);
  for (const auto& name : test::set_aside_names(home.settings_file()))
    EXPECT_EQ(bytes_of(name / "older"), "an older unreadable file's folder");
  EXPECT_FALSE(fs::exists(home.config() / "Lumen Quokkas" / "settings.json.tmp"));
}

// Without XDG_RUNTIME_DIR the image goes into the cache folder; when a folder can be made there but
// the image cannot be written, it goes into the temporary folder, and the cache keeps nothing of it.
// Only when no place takes it does the start end, with status 101.
TEST(StartupTray, TheIconGoesToTheNextPlaceThatTakesIt) {
  AppHome home;
  test::TempDir dirs;
  const fs::path cache = test::folder_too_deep_for_files(dirs / "cache");
  const fs::path tmp = dirs / "tmp";
  fs::create_directories(tmp);
  {
    App app(home, {"--autostart"}, {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME=" + cache.string(), "TMPDIR=" + tmp.string()});
    app.wait_ready();
    EXPECT_TRUE(tray_entries(cache).empty());
    const auto in_tmp = tray_entries(tmp);
    ASSERT_EQ(in_tmp.size(), 1u) << app.log();
    EXPECT_TRUE(std::ranges::any_of(fs::directory_iterator(tmp / in_tmp[0]),
                                    [](const auto& e) { return e.path().extension() == ".png"; }));
    app.child().signal(SIGTERM);
    EXPECT_EQ(exit_code(app.child()), 0) << app.log();
    EXPECT_TRUE(tray_entries(tmp).empty());
  }

  // The temporary folder cannot take it either (its folder cannot be made): the start ends.
  std::ofstream(dirs / "plain") << "a file";
  App app(home, {"--autostart"}, {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME=" + cache.string(), "TMPDIR=" + (dirs / "plain").string()});
  EXPECT_EQ(exit_code(app.child()), 101) << app.log();
  EXPECT_TRUE(app.has_log("Failed to setup app: cannot create the tray icon folder")) << app.log();
  EXPECT_TRUE(tray_entries(cache).empty());
}

// The case as it happens: the cache folder is on a full disk (a small tmpfs in a mount namespace of
// the program's own). Needs the right to mount; skipped where the machine does not give it.
TEST(StartupTray, AFullCacheDiskSendsTheIconToTheTemporaryFolder) {
  AppHome home;
  test::TempDir dirs;
  const fs::path cache = dirs / "cache", tmp = dirs / "tmp";
  fs::create_directories(cache);
  fs::create_directories(tmp);
  {
    Child probe({"unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                 cache.string()});
    if (exit_code(probe) != 0) GTEST_SKIP() << "no right to mount a tmpfs here";
  }
  auto env = home.env();
  env.insert(env.end(), {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME=" + cache.string(), "TMPDIR=" + tmp.string()});
  // Filled to the last block, with room left for folders: the write of the image is what fails.
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$XDG_CACHE_HOME\" || exit 9; "
      "head -c 1048576 /dev/zero > \"$XDG_CACHE_HOME/fill\" 2>/dev/null; "
      "exec \"$0\" --autostart";
  Child app({"unshare", "-m", "--propagation", "private", "sh", "-c", script, e2e_exe().string()}, env);
  ASSERT_TRUE(app.wait_err("talvex: hotkey ")) << app.err_text();
  // The cache as the program sees it (inside its namespace): the full disk, with no folder of ours.
  const fs::path seen = "/proc/" + std::to_string(app.pid()) + "/root" + cache.string();
  EXPECT_TRUE(fs::exists(seen / "fill"));
  EXPECT_TRUE(tray_entries(seen).empty());
  EXPECT_EQ(tray_entries(tmp).size(), 1u) << app.err_text();
  EXPECT_TRUE(tray_entries(cache).empty()) << "the mount stays the program's own";
  app.signal(SIGTERM);
  EXPECT_EQ(exit_code(app), 0) << app.err_text();
}
