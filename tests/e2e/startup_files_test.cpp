// What the start-up writes, on the test build of the real binary: the settings file it could not
// read.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "core/runtime/fs.h"
#include "tests/e2e/harness.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

std::string bytes_of(const fs::path& p) { return read_file(p).value_or("<unreadable>"); }

int exit_code(Child& child) {
  auto st = child.wait_exit();
  if (!st) return -2;
  return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

}  // namespace

// settings.json holds a sign-in with one bad member and an older settings.json.bad is a folder with
// something in it: the file can be neither read nor set aside. The whole start (the first start's
// autostart save among it) and the exit leave it as it was, byte for byte.
TEST(StartupSettings, AFileThatCouldNotBeSetAsideOutlivesTheStart) {
  AppHome home;
  const std::string content =
      "{\n  \"ui_lang\": \"en\",\n  \"account\": {\n    \"email\": \"ann@example.com\",\n"
      "    \"refresh_token\": \"rt-1\",\n    \"device_id\": \"dev-1\"\n  },\n"
      "  \"install_id\": \"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\",\n  \"history_days\": 7.5\n}";
  const fs::path bad = home.settings_file().string() + ".bad";
  fs::create_directories(bad);
  std::ofstream(bad / "older.json") << "{}";
  std::ofstream(home.settings_file(), std::ios::binary) << content;

  App app(home);
  app.wait_ready();
  app.expect_log("talvex: settings: settings.json could not be read nor set aside: Is a directory");
  app.expect_log("talvex: start at login on");
  EXPECT_EQ(bytes_of(home.settings_file()), content);
  app.child().signal(SIGTERM);
  EXPECT_EQ(exit_code(app.child()), 0) << app.log();
  EXPECT_EQ(bytes_of(home.settings_file()), content);
  EXPECT_EQ(bytes_of(bad / "older.json"), "{}");
  EXPECT_FALSE(fs::exists(home.config() / "Lumen Quokkas" / "settings.json.tmp"));
}
