// The other ways a dictation goes, on the real binary: hands-free, cancelled, into a password field,
// and cut off by a crash.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/background_process.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

std::string expected_phrase() { return postprocess_text(test::kTinyPhrase, {}, true); }

// The bytes of a recording that holds this many seconds of 16 kHz mono samples.
std::uintmax_t wav_bytes(double seconds) { return 44 + static_cast<std::uintmax_t>(seconds * 16000) * 2; }

bool window_named_visible(const std::string& name) {
  auto r = test::run_process({"xdotool", "search", "--onlyvisible", "--name", name});
  return r.exit_code == 0 && !r.out.empty();
}

}  // namespace

TEST(Dictation, TapStartsHandsFreeAndASecondTapFinishesIt) {
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  Keyboard keys;

  const std::size_t start = start_hands_free(app, keys);
  wait_recording_begun(home);
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit());
  EXPECT_FALSE(app.has_log("talvex: FinishRecording", start)) << "hands-free ended on its own:\n" << app.log();

  keys.tap(kAltGrKeycode);
  app.expect_log("talvex: FinishRecording", start);
  app.expect_log("talvex: pasted ", start);
  const std::string phrase = expected_phrase();
  EXPECT_TRUE(window.wait_text(phrase)) << "window holds \"" << window.text() << "\"";
  auto entries = home.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("status", ""), "ok");
  EXPECT_EQ(entries[0].value("text", ""), phrase);
}

TEST(Dictation, DoubleEscCancelsAndKeepsNoRecording) {
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  Keyboard keys;

  const std::size_t start = start_held_dictation(app, keys);
  wait_recording_begun(home);
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit());
  keys.tap(kEscKeycode);
  app.expect_log("talvex: EscWarning", start);
  keys.tap(kEscKeycode);
  app.expect_log("talvex: CancelRecording", start);
  app.expect_log("talvex: cancelled: not recognised, not saved", start);
  app.expect_log("talvex: sound Error (Pup)", start);
  keys.release(kAltGrKeycode);

  EXPECT_FALSE(app.has_log("talvex: FinishRecording", start)) << app.log();
  EXPECT_FALSE(app.has_log("talvex: pasted", start)) << app.log();
  EXPECT_EQ(window.text(), "");
  EXPECT_TRUE(home.files_with_suffix(".wav").empty());
  for (const auto& e : home.entries()) {
    EXPECT_EQ(e.value("status", ""), "cancelled");
    EXPECT_TRUE(e.value("text", Json()).is_null());
  }
}

TEST(Dictation, FocusedPasswordFieldGetsNothingAndNothingIsKept) {
  AppHome home;
  TargetWindow window("TalvexPasteTarget", /*password=*/true);
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  wait_accessibility_ready();
  Keyboard keys;

  const std::size_t start = start_held_dictation(app, keys);
  // Nothing is recorded to disk for a password prompt, so the hold is timed from the start.
  const auto started = std::chrono::steady_clock::now();
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit());
  std::this_thread::sleep_until(started + 2500ms);
  keys.release(kAltGrKeycode);

  app.expect_log("talvex: password field: not pasted, not saved", start);
  app.expect_log("talvex: sound Error (Pup)", start);
  EXPECT_TRUE(app.has_log("talvex: password field: not kept in the history", start)) << app.log();
  EXPECT_FALSE(app.has_log("talvex: pasted", start));
  EXPECT_EQ(window.text(), "");
  EXPECT_TRUE(home.files_with_suffix(".wav").empty());
  EXPECT_TRUE(home.files_with_suffix(".json").empty());
}

TEST(Dictation, KilledDuringRecordingIsRecoveredAsInterruptedAtTheNextStartWhichOpensTheWindow) {
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  std::string id;
  {
    App app(home);
    app.wait_ready();
    window.focus();
    Keyboard keys;
    start_held_dictation(app, keys);
    wait_recording_begun(home);
    auto player = play_speech();
    ASSERT_TRUE(test::wait_until([&] {
      auto wavs = home.files_with_suffix(".wav");
      std::error_code ec;
      return wavs.size() == 1 && std::filesystem::file_size(wavs[0], ec) >= wav_bytes(1.0);
    })) << "the recording did not grow";
    app.child().signal(SIGKILL);
    ASSERT_TRUE(app.child().wait_exit());
    keys.release(kAltGrKeycode);
    auto entries = home.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("status", ""), "recording");
    id = entries[0].value("id", "");
  }
  EXPECT_FALSE(window_named_visible("Lumen Quokkas"));

  // A start at login with a complete model opens no window, except for what was recovered.
  App again(home);
  again.expect_log("talvex: history: 1 interrupted dictation(s) found");
  again.expect_log("talvex: window main built");
  EXPECT_TRUE(test::wait_until([] { return window_named_visible("Lumen Quokkas"); })) << again.log();
  auto entries = home.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("id", ""), id);
  EXPECT_EQ(entries[0].value("status", ""), "interrupted");
  EXPECT_GE(entries[0].value("duration_s", 0.0), 1.0);
  auto wavs = home.files_with_suffix(".wav");
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_NEAR(wav_seconds(wavs[0]), entries[0].value("duration_s", 0.0), 0.05);
}

// The dictation's final record cannot be written (a folder stands in the way of its temporary file,
// as a full disk would refuse it); the text is pasted and the page shows it. Space comes back and
// the program is quit: the record is written with its text before the process ends, not found
// "recording" and cut off at the next start.
TEST(Dictation, AFinalRecordThatCouldNotBeSavedIsWrittenWhenTheProgramIsQuit) {
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  Keyboard keys;

  const std::size_t start = start_held_dictation(app, keys);
  wait_recording_begun(home);
  auto entries = home.entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string id = entries[0].value("id", "");
  const fs::path in_the_way = home.history() / (id + ".json.tmp");
  fs::create_directory(in_the_way);
  speak_into_held_dictation(home);
  keys.release(kAltGrKeycode);
  // The final record is saved before the paste is logged.
  const std::size_t pasted = app.expect_log("talvex: pasted ", start);
  EXPECT_TRUE(app.has_log("talvex: history: " + id + " not saved, kept to write later: ", start)) << app.log();
  entries = home.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("status", ""), "recording");

  fs::remove(in_the_way);
  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app.log();
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_TRUE(app.has_log("talvex: history: " + id + " written at last", pasted)) << app.log();
  EXPECT_FALSE(app.has_log("not written at exit", pasted));
  entries = home.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("status", ""), "ok");
  EXPECT_EQ(entries[0].value("text", ""), expected_phrase());
  EXPECT_GE(entries[0].value("duration_s", 0.0), 1.0);
}

// A picture was copied, a dictation put it back, then another program copied a text: quitting leaves
// that text on the clipboard, and no holder brings the picture back over it.
TEST(Dictation, QuitLeavesTheClipboardToAProgramThatCopiedSince) {
  const std::string picture = test::convert_png({"-size", "40x30", "gradient:red-blue", "PNG24:-"});
  test::BackgroundProcess copied_picture({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", "image/png"},
                                         picture);
  ASSERT_TRUE(test::wait_until([] {
    return test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out.find("image/png") !=
           std::string::npos;
  }));
  AppHome home;
  TargetWindow window;
  SinkRecorder warm_sink;
  App app(home);
  app.wait_ready();
  window.focus();
  Keyboard keys;

  const std::size_t start = start_held_dictation(app, keys);
  speak_into_held_dictation(home);
  keys.release(kAltGrKeycode);
  const std::size_t restored = app.expect_log("talvex: clipboard restored (image)", start);
  EXPECT_TRUE(window.wait_text(expected_phrase())) << "window holds \"" << window.text() << "\"";

  test::BackgroundProcess later({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "the later copy");
  ASSERT_TRUE(test::wait_until([] { return clipboard_text() == "the later copy"; }));
  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app.log();
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_FALSE(app.has_log("talvex: clipboard hand", restored)) << app.log();
  EXPECT_FALSE(app.has_log("talvex: clipboard helper", restored)) << app.log();
  EXPECT_EQ(clipboard_text(), "the later copy");
  EXPECT_TRUE(later.running()) << "the later copy lost the clipboard";
}
