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

constexpr float kQuiet = 0.01f;
constexpr std::size_t kJoin = SinkRecorder::kRate / 10;  // holes of a late stream are shorter

// The cue's clip as a burst (the clips have the sink recorder's rate).
Burst clip_burst(Cue cue) {
  static_assert(SinkRecorder::kRate == kCueClipRate);
  auto bytes = cue_clip(SoundSet::Pup, cue);
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  auto b = sound_bursts(samples, kQuiet, kJoin);
  EXPECT_EQ(b.size(), 1u);
  return b.empty() ? Burst{} : b[0];
}

// The sink carried the clip: its energy, and its length give or take what a stream loses at its
// start (a few ms) or gains from holes when it falls behind.
bool sounds_like(const Burst& heard, const Burst& clip) {
  const double ratio = heard.energy / clip.energy;
  const std::size_t ms = SinkRecorder::kRate / 1000;
  return ratio > 0.7 && ratio < 1.3 && heard.length() + 40 * ms >= clip.length() &&
         heard.length() <= clip.length() + 200 * ms;
}

std::string describe(const std::vector<Burst>& bursts) {
  std::string out;
  for (const auto& b : bursts)
    out += "[" + std::to_string(b.begin) + ", " + std::to_string(b.end) + ") energy " + std::to_string(b.energy) +
           " peak " + std::to_string(b.peak) + "\n";
  return out;
}

// True once the recording ends in a fifth of a second of quiet after its last burst.
bool settled(const std::vector<float>& recording, const std::vector<Burst>& bursts) {
  return !bursts.empty() && recording.size() >= bursts.back().end + SinkRecorder::kRate / 5;
}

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
  // The user speaks once the start cue has sounded (on a busy machine it may come late).
  std::vector<Burst> heard;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto s = sink.snapshot();
        heard = sound_bursts(s, kQuiet, kJoin);
        return settled(s, heard);
      },
      kLong, 20ms))
      << "no start cue";
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit()) << "paplay did not finish";
  // The user speaks into the open microphone for 2.5 s in all.
  std::this_thread::sleep_until(recording + 2500ms);
  auto seconds_since_recording = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
  };
  const double held = seconds_since_recording();
  keys.release(kAltGrKeycode);

  app.expect_log("talvex: FinishRecording", start);
  app.expect_log("talvex: pasted ", start);
  const double until_pasted = seconds_since_recording();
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
  // Everything heard while the key was held, and nothing after the stop.
  EXPECT_GE(seconds, held - 0.5) << "held for " << held << " s";
  EXPECT_LE(seconds, until_pasted + 0.5) << "pasted after " << until_pasted << " s";
  EXPECT_NEAR(entries[0].value("duration_s", 0.0), seconds, 0.05);

  // Both cues reached the sink, around the spoken word; the error cue did not.
  app.expect_log("talvex: sound Start (Pup)", start);
  app.expect_log("talvex: sound Stop (Pup)", start);
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto s = sink.snapshot();
        heard = sound_bursts(s, kQuiet, kJoin);
        return heard.size() >= 3 && settled(s, heard);
      },
      kLong, 50ms))
      << describe(heard);
  heard = sound_bursts(sink.stop(), kQuiet, kJoin);
  ASSERT_EQ(heard.size(), 3u) << "start cue, word, stop cue:\n" << describe(heard);
  EXPECT_TRUE(sounds_like(heard[0], clip_burst(Cue::Start))) << describe(heard);
  EXPECT_GT(heard[1].peak, 0.5f) << "the word, played loud";
  EXPECT_TRUE(sounds_like(heard[2], clip_burst(Cue::Stop))) << describe(heard);
  EXPECT_FALSE(app.has_log("talvex: sound Error", start));

  // Quitting hands the clipboard to a holder process: it outlives the program.
  app.child().signal(SIGTERM);
  auto st = app.child().wait_exit();
  ASSERT_TRUE(st && WIFEXITED(*st)) << app.log();
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  // On a loaded machine the holder may confirm only after the program has stopped waiting for it
  // ("clipboard helper did not confirm"); it takes the clipboard over all the same.
  EXPECT_TRUE(test::wait_until([&] { return clipboard_text() == earlier; }))
      << "clipboard holds \"" << clipboard_text().value_or("<none>") << "\"\n" << app.log();
}
