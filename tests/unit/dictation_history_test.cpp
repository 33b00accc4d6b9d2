// A dictation's history entry through the real ports: real files in a history folder, the recorder
// thread with a microphone that needs no device, the live local worker with an engine that answers
// at once, and the retention sweep over what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <set>
#include <thread>

#include "app/audio/recorder.h"
#include "app/dictation/app_dictation_ports.h"
#include "app/startup/app_exit.h"
#include "app/state/shared.h"
#include "core/audio/mic_monitor.h"
#include "core/dictation/dictation_session.h"
#include "core/dictation/dictation_thread.h"
#include "core/hotkey/gesture_loop.h"
#include "core/history/history_retention.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/fs.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_util.h"
#include "tests/unit/hotkey_log_probe.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A microphone without a device: a steady level at 16 kHz in 10 ms blocks while it is open.
class SteadyMic final : public MicStream {
 public:
  SteadyMic(std::shared_ptr<MicMonitor> monitor, std::shared_ptr<CaptureBuffer> capture, std::uint64_t gen)
      : monitor_(std::move(monitor)), capture_(std::move(capture)), gen_(gen) {}
  void run_until_stopped(int stop_fd) override {
    pollfd p{stop_fd, POLLIN, 0};
    while (::poll(&p, 1, 10) == 0) {
      mic_monitor_audio(*monitor_, gen_);
      std::lock_guard lock(capture_->mu);
      capture_->samples.insert(capture_->samples.end(), 160, 0.5f);
    }
  }

 private:
  std::shared_ptr<MicMonitor> monitor_;
  std::shared_ptr<CaptureBuffer> capture_;
  std::uint64_t gen_;
};

Recorder steady_recorder() {
  RecorderOptions options;
  options.open_stream = [](std::shared_ptr<MicMonitor> monitor, std::uint64_t gen) -> Result<OpenedMic> {
    auto capture = std::make_shared<CaptureBuffer>();
    return OpenedMic{std::make_unique<SteadyMic>(std::move(monitor), capture, gen), capture, 16'000};
  };
  return spawn_recorder(options);
}

class FixedText final : public Recognizer {
 public:
  Result<std::string> transcribe(std::span<const float>) override { return std::string("the dictated text"); }
  std::string_view engine_id() const override { return "fixed"; }
};

bool log_has(std::string_view needle) {
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// 2023-11-14T22:13:20.123Z: the entry id 1700000000123, started_at 1700000000.
const WallTime kStart = WallTime(std::chrono::milliseconds(1'700'000'000'123));
constexpr std::string_view kId = "1700000000123";
constexpr std::int64_t kStartedAt = 1'700'000'000;

class DictationHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_channel<SoundRequest>();
    sounds = std::make_unique<Receiver<SoundRequest>>(std::move(rx));
    SharedInit init;
    init.reports_dir = home / "reports";
    init.recordings_dir = folder();
    init.sound_tx = std::move(tx);
    shared = std::make_shared<Shared>(std::move(init));
    shared->set_recognizer(std::make_shared<FixedText>());
    shared->phase.set(Phase::Ready);
    DictationDesktop desktop;
    desktop.is_password_window = [this] { return password; };
    desktop.paste_text = [this](const std::string& text) -> std::optional<dictation::PasteFailure> {
      pasted.push_back(text);
      if (on_paste) on_paste();
      return std::nullopt;
    };
    ports = std::make_unique<AppDictationPorts>(app, shared, steady_recorder(), std::move(desktop), clock);
    session = std::make_unique<dictation::DictationSession>(*ports, clock);
  }

  fs::path folder() const { return home / "recordings"; }
  fs::path entry_file(std::string_view ending) const { return folder() / (std::string(kId) + std::string(ending)); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }

  // Holds the key until the recorder has taken a second of sound, then releases it.
  void record_a_second() {
    ASSERT_TRUE(test::wait_until([&] { return ports->recorder_snapshot().consumed >= 16'000; }, 60s));
    session->finish();
  }

  // An hour after the dictation, keeping one day of history: only a record that lost its start
  // time is old enough to go.
  std::size_t sweep_an_hour_later() {
    clock.advance(1h);
    return prune_history(folder(), 1, clock);
  }

  // A dictation on a small disk that its recording fills: the text is pasted, but neither the
  // record at the stop nor the final one can be written. What the page is shown is the final entry
  // all the same. Then the space comes back and `then` runs, still on that disk. False when no disk
  // can be mounted here.
  bool on_a_disk_that_fills(const std::function<void()>& then) {
    fs::create_directories(folder());
    return test::run_on_small_disk(folder(), 256 * 1024, [&] {
      ASSERT_TRUE(session->start(false));
      ASSERT_GT(test::fill_disk_with(folder() / "filler"), 0u);
      record_a_second();
      ASSERT_EQ(pasted, std::vector<std::string>{"the dictated text"});
      EXPECT_TRUE(log_has("talvex: history: " + std::string(kId) + " not saved, kept to write later: cannot write " +
                          entry_file(".json.tmp").string() + ": No space left on device"));
      EXPECT_NE(read_file(entry_file(".json")).value().find("\"status\":\"recording\""), std::string::npos);
      const auto listed = list_newest_history_entries(folder(), 200);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].status, EntryStatus::Ok);
      EXPECT_EQ(listed[0].text, "the dictated text");
      EXPECT_GT(listed[0].duration_s, 0.0);
      EXPECT_EQ(load_history_entry(folder(), kId), listed[0]);
      EXPECT_EQ(list_history_entries(folder()), listed);
      fs::remove(folder() / "filler");
      then();
    });
  }

  // The record on disk as the page would read it after a restart.
  std::optional<Entry> record_on_disk(std::string_view ending = ".json") const {
    auto text = read_file(entry_file(ending));
    if (!text) return std::nullopt;
    return parse_entry(*text);
  }

  test::TempDir home;
  dictation::PasswordAnswer password = dictation::PasswordAnswer::No;
  ManualClock clock{kStart};
  test::RecordingAppHandle app;
  std::unique_ptr<Receiver<SoundRequest>> sounds;
  std::shared_ptr<Shared> shared;
  std::vector<std::string> pasted;
  std::function<void()> on_paste;
  std::unique_ptr<AppDictationPorts> ports;
  std::unique_ptr<dictation::DictationSession> session;
};

// The record made at the start is gone and the save at the stop cannot be written (the disk was
// full); space comes back before the end. The final record is the dictation's own, with its start
// time, and the next sweep keeps it.
TEST_F(DictationHistory, TheRecordKeepsItsStartTimeWhateverEarlierSavesMet) {
  ASSERT_TRUE(session->start(false));
  ASSERT_EQ(names(), (std::set<std::string>{std::string(kId) + ".json", std::string(kId) + ".wav"}));
  fs::remove(entry_file(".json"));
  fs::create_directory(entry_file(".json.tmp"));
  on_paste = [&] { fs::remove(entry_file(".json.tmp")); };
  record_a_second();

  ASSERT_EQ(pasted, std::vector<std::string>{"the dictated text"});
  auto e = load_history_entry(folder(), kId);
  ASSERT_TRUE(e) << "the final record is written";
  EXPECT_EQ(e->started_at, kStartedAt);
  EXPECT_EQ(e->status, EntryStatus::Ok);
  EXPECT_EQ(e->text, "the dictated text");
  EXPECT_GE(e->duration_s, 1.0);
  auto audio = load_entry_audio(folder(), kId);
  ASSERT_TRUE(audio) << audio.error().full();
  EXPECT_EQ(static_cast<double>(audio->size()) / 16000.0, e->duration_s);

  EXPECT_EQ(sweep_an_hour_later(), 0u);
  EXPECT_FALSE(log_has("talvex: history: pruned"));
  ASSERT_EQ(list_history_entries(folder()).size(), 1u);
  EXPECT_EQ(list_history_entries(folder())[0].started_at, kStartedAt);
}

// The recording can be made but not its first record: the history is not writable for this
// dictation. It goes on without files and without an entry, and nothing is shown for it.
TEST_F(DictationHistory, AFirstSaveThatFailsIsAFailedStart) {
  fs::create_directories(entry_file(".json.tmp"));
  ASSERT_TRUE(session->start(false));
  EXPECT_TRUE(log_has("talvex: history folder not writable: " + folder().string()));
  EXPECT_EQ(shared->phase.get(), Phase::Recording);
  record_a_second();

  EXPECT_EQ(pasted, std::vector<std::string>{"the dictated text"});
  EXPECT_EQ(shared->last_text.get(), "the dictated text");
  EXPECT_EQ(shared->last_entry_id.get(), std::nullopt);
  EXPECT_EQ(shared->last_error.get(), std::nullopt);
  EXPECT_TRUE(app.events_named("history").empty());
  EXPECT_EQ(shared->phase.get(), Phase::Ready);
  EXPECT_EQ(names(), std::set<std::string>{std::string(kId) + ".json.tmp"}) << "no recording, no record";
  EXPECT_EQ(sweep_an_hour_later(), 0u);
}

// Space is back when the next dictation starts: its first record is written after the one kept.
TEST_F(DictationHistory, AFinalRecordThatCannotBeSavedIsWrittenWhenTheNextDictationStarts) {
  const bool mounted = on_a_disk_that_fills([&] {
    ASSERT_TRUE(session->start(false));
    auto kept = record_on_disk();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, EntryStatus::Ok);
    EXPECT_EQ(kept->text, "the dictated text");
    EXPECT_EQ(kept->started_at, kStartedAt);
    EXPECT_TRUE(log_has("talvex: history: " + std::string(kId) + " written at last"));
    record_a_second();
    const auto listed = list_history_entries(folder());
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& e : listed) {
      EXPECT_EQ(e.status, EntryStatus::Ok) << e.id;
      EXPECT_EQ(read_file(folder() / (e.id + ".json")).value(), serialize_entry(e)) << "nothing is left unwritten";
    }
  });
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
}

// Space is back, and the next dictation writes no record of its own (a password prompt): its end
// writes the one kept.
TEST_F(DictationHistory, AFinalRecordThatCannotBeSavedIsWrittenWhenTheNextDictationEnds) {
  const bool mounted = on_a_disk_that_fills([&] {
    password = dictation::PasswordAnswer::Yes;
    ASSERT_TRUE(session->start(false));
    EXPECT_EQ(record_on_disk()->status, EntryStatus::Recording);
    record_a_second();
    auto kept = record_on_disk();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, EntryStatus::Ok);
    EXPECT_EQ(kept->text, "the dictated text");
    EXPECT_EQ(list_history_entries(folder()), std::vector<Entry>{*kept});
    EXPECT_EQ(pasted.size(), 1u) << "the password dictation pastes nothing";
  });
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
}

// Space is back, and the program is quit (SIGTERM, the tray's Quit and the restart into an update
// all end in this exit): the record is written with its text before the process ends.
TEST_F(DictationHistory, AFinalRecordThatCannotBeSavedIsWrittenAtExit) {
  const bool mounted = on_a_disk_that_fills([&] {
    tidy_up_at_exit(*shared);
    auto written = record_on_disk();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, EntryStatus::Ok);
    EXPECT_EQ(written->text, "the dictated text");
    EXPECT_EQ(written->started_at, kStartedAt);
    EXPECT_TRUE(log_has("talvex: history: " + std::string(kId) + " written at last"));
    EXPECT_FALSE(log_has("not written at exit"));
  });
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
}

// The program is quit while the dictation thread finishes a dictation (pasting it). The exit waits
// for that dictation's end: its final record, which cannot be saved, is kept by then and the exit
// tries it, naming it when it still cannot be written. No dictation starts after the exit began.
TEST_F(DictationHistory, TheExitWaitsForTheDictationBeingFinished) {
  auto [tx, rx] = make_channel<HotkeyEvent>();
  std::thread dictation([this, rx = std::move(rx)]() mutable {
    ChannelGestureSource gestures(std::move(rx));
    dictation::run_dictation(gestures, *ports, [] { return true; }, system_clock(), &shared->dictation_gate);
  });
  std::atomic<bool> exited{false};
  std::atomic<bool> exit_started{false};
  std::thread exit;
  bool exited_while_pasting = true;
  on_paste = [&] {
    fs::create_directory(entry_file(".json.tmp"));  // the final record cannot be saved
    exit = std::thread([&] {
      tidy_up_at_exit(*shared);
      exited = true;
    });
    exit_started = true;
    // An exit that does not wait for this dictation ends at once; give it the chance.
    exited_while_pasting = test::wait_until([&] { return exited.load(); }, 500ms);
  };

  ASSERT_TRUE(tx.send(HotkeyEvent::Press));
  ASSERT_TRUE(test::wait_until([&] { return ports->recorder_snapshot().consumed >= 16'000; }, 60s));
  ASSERT_TRUE(tx.send(HotkeyEvent::Release));
  ASSERT_TRUE(test::wait_until([&] { return exit_started.load(); }, 60s)) << "the dictation is pasted";
  ASSERT_TRUE(test::wait_until([&] { return exited.load(); }, 60s));
  exit.join();
  EXPECT_FALSE(exited_while_pasting) << "the exit did not wait for the dictation";

  // The key pressed again once the exit has begun starts nothing, and says nothing about it.
  test::LogProbe after_exit;
  ASSERT_TRUE(tx.send(HotkeyEvent::Press));
  ASSERT_TRUE(tx.send(HotkeyEvent::Release));
  { auto gone = std::move(tx); }
  dictation.join();
  for (const char* action : {" talvex: StartRecording", " talvex: StartHandsFree"}) EXPECT_FALSE(after_exit.has(action));

  EXPECT_EQ(pasted, std::vector<std::string>{"the dictated text"});
  const auto lines = applog_snapshot();
  const auto line_of = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  const std::string tmp = entry_file(".json.tmp").string();
  const auto kept = line_of("talvex: history: " + std::string(kId) +
                            " not saved, kept to write later: cannot create " + tmp + ": Is a directory");
  const auto at_exit =
      line_of("talvex: history: " + std::string(kId) + " not written at exit: cannot create " + tmp + ": Is a directory");
  ASSERT_NE(kept, lines.end());
  ASSERT_NE(at_exit, lines.end()) << "the exit tried the record the dictation kept";
  EXPECT_LT(kept, at_exit);
  EXPECT_EQ(names(), (std::set<std::string>{std::string(kId) + ".json", std::string(kId) + ".json.tmp",
                                            std::string(kId) + ".wav"}))
      << "no second recording";
}

}  // namespace
}  // namespace talvex
