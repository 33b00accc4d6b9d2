/*
 * Pastes a fixed string into a live xterm and checks that the shell running there received exactly
 * those bytes, passing readiness and result back through files in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/paste/paste_worker.h"
#include "tests/support/background_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::wait_until;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A real terminal: xterm pastes PRIMARY on Shift+Insert, and a shell inside it writes what arrives.
TEST(PasteXterm, TextArrivesInARealTerminal) {
  test::TempDir dir;
  const std::string text = "from the dictation";
  // Leaving canonical mode lets head read text that has no newline, which the terminal would
  // otherwise hold until Enter. Touching ready after stty means the mode is already set once the
  // test sees the file.
  std::string script = "stty -icanon -echo min 1; touch '" + (dir / "ready").string() + "'; head -c " +
                       std::to_string(text.size()) + " > '" + (dir / "out").string() + "'";
  BackgroundProcess term({"xterm", "-e", "sh", "-c", script});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "ready"); }, 60s)) << "xterm did not start";
  auto id = test::run_process({"xdotool", "search", "--sync", "--class", "xterm"}).out;
  ASSERT_FALSE(id.empty());
  id = id.substr(0, id.find('\n'));
  ASSERT_EQ(test::run_process({"xdotool", "windowfocus", "--sync", id}).exit_code, 0);

  PasteSender tx = spawn_paste_thread();
  auto r = paste_text(tx, text);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(test::log_has("talvex: paste chord ShiftInsert"));
  // Polled because the shell writes on its own time; slurp yields an empty string while the file
  // is missing.
  EXPECT_TRUE(wait_until([&] { return slurp(dir / "out") == text; })) << "got: " << slurp(dir / "out");
}
