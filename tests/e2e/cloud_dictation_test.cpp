// Cloud dictation on the test build of the program: a stored account with the cloud setting, a
// protocol fixture on the loopback interface behind a test CA, a held key and spoken words.
#include <gtest/gtest.h>

#include <fstream>

#include "core/cloud/stream_messages.h"
#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// The test build, with the cloud settings written into its home, pointed at the fixture: started, its
// target window focused and the dictation key held down from `start` in its log.
struct CloudApp {
  CloudApp(const AppHome& home, const test::CloudFixture& cloud, bool password = false)
      : window("TalvexPasteTarget", password),
        app(home, {"--autostart"},
            {"TALVEX_E2E_CLOUD_HOST=127.0.0.1:" + std::to_string(cloud.port()), "TALVEX_E2E_CLOUD_TOKEN=e2e-token"}) {
    app.wait_ready();
    window.focus();
    if (password) wait_accessibility_ready();
    start = start_held_dictation(app, keys);
  }
  TargetWindow window;
  App app;
  Keyboard keys;
  std::size_t start = 0;
};

}  // namespace

TEST(CloudDictation, HeldKeyStreamsToTheCloudOrFallsBackWhenItIsBusy) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> error_at_end;
    std::string want_text;
  };
  const Case cases[] = {
      {"the cloud's text is pasted", std::nullopt, "cloud words"},
      {"busy: the tiny local model recognises the recording", std::pair<std::string, std::string>("busy", "busy"),
       postprocess_text(test::kTinyPhrase, {}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CloudScript script;
    script.partials = {"cloud"};
    script.final_text = "cloud words";
    script.error_at_end = c.error_at_end;
    // The fixture shows the certificate the test build's own CA signed for 127.0.0.1.
    test::CloudFixture cloud(script, e2e_server_cert());
    AppHome home;
    write_cloud_settings(home);
    CloudApp run(home, cloud);
    auto& [window, app, keys, start] = run;
    app.expect_log("talvex: engine cloud", start);
    speak_into_held_dictation(home);
    keys.release(kAltGrKeycode);

    app.expect_log("talvex: cloud connected in ", start);
    app.expect_log("talvex: pasted ", start);
    EXPECT_TRUE(window.wait_text(c.want_text)) << "window holds \"" << window.text() << "\"\n" << app.log();
    if (c.error_at_end) {
      app.expect_log("talvex: cloud failed (busy: busy), falling back to the local engine", start);
    } else {
      app.expect_log("talvex: cloud final ", start);
    }
    auto entries = home.entries();
    ASSERT_EQ(entries.size(), 1u) << app.log();
    EXPECT_EQ(entries[0].value("status", ""), "ok");
    EXPECT_EQ(entries[0].value("text", ""), c.want_text);

    // The recording went out as audio frames after the start message with the token.
    ASSERT_TRUE(cloud.wait_done());
    auto frames = cloud.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front(), start_message_json("e2e-token", "en", kCloudClientId));
    EXPECT_EQ(frames.back(), std::string(kEndMessage));
    EXPECT_GT(cloud.binaries().size(), 10u);
  }
}

TEST(CloudDictation, InUseElsewhereStopsTheRecordingAtOnce) {
  test::CloudScript script;
  script.error_on_audio = std::pair<std::string, std::string>("in_use", "in_use");
  test::CloudFixture cloud(script, e2e_server_cert());
  AppHome home;
  write_cloud_settings(home);
  CloudApp run(home, cloud);
  auto& [window, app, keys, start] = run;
  // The key is still held: the stop comes from the cloud, not from a release.
  app.expect_log("talvex: cloud in use elsewhere, recording stopped", start);
  keys.release(kAltGrKeycode);
  ASSERT_TRUE(cloud.wait_done());
  EXPECT_FALSE(app.has_log("talvex: FinishRecording", start)) << app.log();
  EXPECT_FALSE(app.has_log("talvex: pasted ", start));
  EXPECT_TRUE(test::wait_until([&] { return home.entries().empty() && home.files_with_suffix(".wav").empty(); }))
      << "the dictation's files were kept";
  EXPECT_EQ(cloud.frames().back(), std::string(kCancelMessage));
}

// A password prompt focused when the key goes down: the cloud hears nothing of it, not even a
// connection, while the dictation still runs its course to the password notice.
TEST(CloudDictation, APasswordPromptNeverReachesTheCloud) {
  test::CloudFixture cloud({}, e2e_server_cert());
  AppHome home;
  write_cloud_settings(home);
  CloudApp run(home, cloud, /*password=*/true);
  auto& [window, app, keys, start] = run;
  app.expect_log("talvex: engine cloud", start);
  app.expect_log("talvex: password field: not kept in the history", start);
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit()) << "paplay did not finish";
  keys.release(kAltGrKeycode);

  app.expect_log("talvex: password field: not pasted, not saved", start);
  EXPECT_FALSE(app.has_log("talvex: cloud", start)) << app.log();
  EXPECT_EQ(cloud.connections(), 0);
  EXPECT_EQ(window.text(), "");
  EXPECT_TRUE(home.entries().empty());
}
