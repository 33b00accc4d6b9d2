// The history's copy on the real CLIPBOARD of the test's own X server, read back by xclip.
#include <gtest/gtest.h>

#include "app/commands/clipboard_keeper.h"
#include "core/history/history_store.h"
#include "tests/support/background_process.h"
#include "tests/support/command_fixture.h"

namespace talvex::test {
namespace {

class HistoryCopyX11 : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    desktop->copy = [this](const std::string& text) { return keeper.copy_text(text); };
  }
  ClipboardKeeper keeper;
};

std::string xclip_out(const char* selection) {
  return run_process({"xclip", "-o", "-selection", selection, "-t", "UTF8_STRING"}).out;
}

TEST_F(HistoryCopyX11, TextStaysOnTheClipboardAfterTheCommandReturns) {
  save_history_entry(history(), Entry{"1", 100, 1.0, EntryStatus::Ok, "Привет, мир — hello", std::nullopt});
  save_history_entry(history(), Entry{"2", 200, 1.0, EntryStatus::Ok, "second", std::nullopt});
  BackgroundProcess primary({"xclip", "-i", "-selection", "primary", "-quiet"}, "primary stays");
  ASSERT_TRUE(wait_until([] { return xclip_out("primary") == "primary stays"; }));

  EXPECT_TRUE(ok("history_copy", R"({"id":"1"})").is_null());
  EXPECT_EQ(xclip_out("clipboard"), "Привет, мир — hello");
  EXPECT_EQ(xclip_out("clipboard"), "Привет, мир — hello");  // still ours on a second read
  EXPECT_EQ(xclip_out("primary"), "primary stays");

  EXPECT_TRUE(ok("history_copy", R"({"id":"2"})").is_null());
  EXPECT_EQ(xclip_out("clipboard"), "second");

  // Another application takes the clipboard; the next copy takes it back.
  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  ASSERT_TRUE(wait_until([] { return xclip_out("clipboard") == "theirs"; }));
  EXPECT_TRUE(ok("history_copy", R"({"id":"1"})").is_null());
  EXPECT_EQ(xclip_out("clipboard"), "Привет, мир — hello");
}

}  // namespace
}  // namespace talvex::test
