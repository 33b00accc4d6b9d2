// A held key, spoken words and a paste, on the real binary with the tiny model: the whole road of one
// dictation through the desktop's own parts (X server, sound server, clipboard, a window).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include "core/audio/cue.h"
#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// The cue as the sink recorder hears it (same rate as the clips), without its first 40 ms: a stream
// that starts on an idle null sink can lose its first few milliseconds.
std::vector<float> cue_samples(Cue cue) {
  static_assert(SinkRecorder::kRate == kCueClipRate);
  auto bytes = cue_clip(SoundSet::Pup, cue);
  const std::size_t skip = kCueClipRate * 40 / 1000;
  std::vector<float> out;
  for (std::size_t i = skip; 2 * i + 1 < bytes.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out.push_back(static_cast<float>(s) / 32768.0f);
  }
  return out;
}

constexpr double kCueHeard = 0.8;  // normalised correlation of a clip that was played

std::string expected_phrase() { return postprocess_text(test::kTinyPhrase, {}, true); }

}  // namespace

TEST(MainRoad, HeldKeyPastesThePhraseRestoresTheClipboardAndKeepsTheRecording) {
  const std::string earlier = "earlier clipboard ✓";
  AppHome home;
  set_clipboard(earlier);
  TargetWindow window;
  App app(home);
  app.wait_ready();
  app.expect_log("talvex: started at login: tray only");
  window.focus();
  SinkRecorder sink;
  Keyboard keys;

  const std::size_t start = start_held_dictation(app, keys);
  wait_recording_begun(home);
  const auto recording = std::chrono::steady_clock::now();
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit()) << "paplay did not finish";
  // The user speaks into the open microphone for 2.5 s in all.
  std::this_thread::sleep_until(recording + 2500ms);
  keys.release(kAltGrKeycode);

  app.expect_log("talvex: FinishRecording", start);
  app.expect_log("talvex: pasted ", start);
  const std::string phrase = expected_phrase();
  EXPECT_TRUE(window.wait_text(phrase)) << "window holds \"" << window.text() << "\"\n" << app.log();
  EXPECT_TRUE(test::wait_until([&] { return clipboard_text() == earlier; }))
      << "clipboard holds \"" << clipboard_text().value_or("<none>") << "\"";

  auto entries = home.entries();
  ASSERT_EQ(entries.size(), 1u) << app.log();
  EXPECT_EQ(entries[0].value("status", ""), "ok");
  EXPECT_EQ(entries[0].value("text", ""), phrase);
  auto wavs = home.files_with_suffix(".wav");
  ASSERT_EQ(wavs.size(), 1u);
  EXPECT_EQ(wavs[0].stem().string(), entries[0].value("id", ""));
  const double seconds = wav_seconds(wavs[0]);
  EXPECT_NEAR(seconds, 2.5, 0.5) << "recording of " << seconds << " s";
  EXPECT_NEAR(entries[0].value("duration_s", 0.0), seconds, 0.05);

  // Both cues reached the sink; the error cue did not.
  app.expect_log("talvex: sound Start (Pup)", start);
  app.expect_log("talvex: sound Stop (Pup)", start);
  const auto start_cue = cue_samples(Cue::Start), stop_cue = cue_samples(Cue::Stop);
  std::vector<float> heard;
  EXPECT_TRUE(test::wait_until(
      [&] {
        heard = sink.snapshot();
        return best_match(heard, stop_cue) > kCueHeard;
      },
      20s, 200ms))
      << "stop cue match " << best_match(heard, stop_cue);
  heard = sink.stop();
  EXPECT_GT(best_match(heard, start_cue), kCueHeard);
  EXPECT_LT(best_match(heard, cue_samples(Cue::Error)), kCueHeard);
  EXPECT_FALSE(app.has_log("talvex: sound Error", start));

  // Quitting hands the clipboard to a holder process: it outlives the program.
  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app.log();
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_EQ(clipboard_text(), earlier);
}
