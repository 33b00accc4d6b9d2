// The dictation-key commands with a key listener that really failed: on an X server without the
// RECORD extension the listener stops at once, and the page must not be left in a capture that no
// key can end.
#include <gtest/gtest.h>

#include <thread>

#include "app/hotkey/hotkey_thread.h"
#include "app/x11/x11_keys.h"
#include "core/hotkey/hotkey_messages.h"
#include "core/strings/ui_strings.h"
#include "tests/support/command_fixture.h"
#include "tests/support/xvfb_server.h"

namespace talvex::test {
namespace {

class FailedListener : public CommandFixture {
 protected:
  Json last_status() {
    auto events = app.events_named("status");
    if (events.empty()) return Json::object();
    auto s = parse_json_strict(events.back().payload);
    return s ? *s : Json::object();
  }
};

TEST_F(FailedListener, CaptureNeverStartsAndKeysAreStillSaved) {
  XvfbServer no_record({"-extension", "RECORD"});
  ASSERT_FALSE(no_record.display().empty()) << "Xvfb without RECORD did not start";
  ScopedEnv display("DISPLAY", no_record.display().c_str());

  auto [grab_tx, grab_rx] = make_channel<Hotkey>();
  auto listener = std::make_shared<HotkeyListener>(std::move(grab_tx), std::make_shared<ProblemSlot>(),
                                                   Hotkey::default_key(), std::make_unique<X11KeymapConnection>());
  shared->listener_slot.set(listener);
  auto on_message = make_hotkey_message_handler(HotkeyMessageHooks{
      {}, &app, [s = shared] { return s->listener_slot.get(); }, [] { return false; }, [] {},
      [] { return UiLang::En; }, [](UiLang l, std::string_view k) { return ui_text(l, k); }});

  // A capture the page started while the listener was still coming up ends with its failure.
  ok("hotkey_capture");
  ASSERT_TRUE(listener->capturing());
  ASSERT_EQ(last_status()["hotkey_capturing"], true);
  std::thread listening([&] { hotkey_listener(listener, on_message); });
  listening.join();  // returns on its own: listening failed
  auto problem = listener->problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, HotkeyProblem::Failed);
  EXPECT_EQ(problem->reason, "no_record");
  EXPECT_FALSE(listener->capturing());
  EXPECT_EQ(last_status()["hotkey_capturing"], false);
  EXPECT_EQ(last_status()["hotkey_broken"], true);

  // From now on capture and cancel only refresh the tray and the page's status.
  const int refreshes = app.tray_refreshes();
  EXPECT_TRUE(ok("hotkey_capture").is_null());
  EXPECT_FALSE(listener->capturing());
  EXPECT_EQ(last_status()["hotkey_capturing"], false);
  EXPECT_EQ(build_status(*shared).hotkey_capturing, false);
  EXPECT_TRUE(ok("hotkey_cancel").is_null());
  EXPECT_EQ(app.tray_refreshes(), refreshes + 2);

  // A chosen key is still stored and shown.
  EXPECT_TRUE(ok("hotkey_set", R"({"text":"Ctrl+Shift+KeyD"})").is_null());
  EXPECT_EQ(stored_settings().hotkey, "Ctrl+Shift+KeyD");
  EXPECT_EQ(last_status()["hotkey_text"], "Ctrl+Shift+KeyD");
  EXPECT_EQ(last_status()["hotkey_capturing"], false);
}

}  // namespace
}  // namespace talvex::test
