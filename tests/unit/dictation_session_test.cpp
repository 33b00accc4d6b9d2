/*
 * Runs DictationSession, and near the end the run_dictation loop, against a fake set of ports and
 * a manual clock, so a dictation of many minutes is played without waiting for it. A test first
 * sets the answers the fake is to give, calls start, moves the clock, sets what the recorder
 * returns at the stop, and then ends the dictation or asks for the periodic checks. The session
 * reports its effects through the ports, and the expectations read them back as cues, log lines,
 * saved entries and pasted texts. Answers used by start, such as the engine or the recognised
 * text, have to be in place before it is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/dictation/dictation_session.h"

using namespace talvex;
using namespace talvex::dictation;
using namespace std::chrono_literals;

namespace {

// Stands in for the live recogniser. stop() writes through a pointer to a flag in FakePorts, so
// the ports have to outlive the handle, and the flag can still be read after the session has
// dropped it. join() gives the text copied in at the spawn whether or not stop() came first, so
// local_text must be set before start().
class FakeLocal : public LocalWorkerHandle {
 public:
  FakeLocal(Result<std::string> text, bool* stopped) : text_(std::move(text)), stopped_(stopped) {}
  void stop() override { *stopped_ = true; }
  Result<std::string> join() override { return text_; }

 private:
  Result<std::string> text_;
  bool* stopped_;
};

// What the last save left for one entry id, with the status as its written name. A default one has
// an empty status and start time 0, which is also what saved["e1"] yields after a deletion,
// because operator[] inserts a missing key.
struct SavedEntry {
  std::string status;
  double duration = 0;
  std::optional<std::string> text, error;
  std::int64_t started_at = 0;
};

// The start time of the entry the fake creates.
constexpr std::int64_t kCreatedAt = 1'700'000'000;

// Records every effect as a short line; answers as configured.
class FakePorts : public DictationPorts {
 public:
  // configuration
  EngineChoice engine = EngineChoice::Local;
  bool no_model = false;
  bool recognizer = true;
  Result<std::string> local_text = std::string("hello world");
  Result<std::string> whole_text = std::string("whole buffer");
  Result<void> start_result{};
  bool denied = false;
  PasswordAnswer password_start = PasswordAnswer::No, password_finish = PasswordAnswer::No;
  // Returned by recorder_stop() as it stands, without regard to how far the clock moved. A test
  // sets it before the end of the dictation and keeps the two in step itself where the length
  // matters.
  StopResult stop_result;
  std::optional<MicFault> fault;
  SpeechSnapshot snapshot;
  KeyHeld held = KeyHeld::Held;
  std::optional<PasteFailure> paste_failure;
  std::optional<std::expected<CloudFinal, CloudError>> cloud_result;  // none: the job never answers
  // Copied into the job's error slot when the cloud job starts, so it must be set before start().
  // It is the way an error reaches the session during the recording, apart from the final answer
  // in cloud_result.
  std::optional<CloudError> cloud_error_slot;
  bool history_writable = true;
  // Number of samples recovered from the recording file when the recorder gives no answer; at 16
  // kHz, 48000 stand for 3 seconds.
  std::uint64_t salvaged = 0;

  // observations
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::vector<Cue> cues;
  std::optional<std::string> last_error_v;
  std::optional<std::string> last_text_v;
  std::optional<std::string> last_entry_v;
  std::optional<Instant> esc;
  bool limit_warn = false;
  // tray counts phase changes as well as plain refreshes, so a test that wants one refresh
  // compares with a value taken after start(). saves counts save_entry() calls and leaves out the
  // first record made by create_recording().
  int tray = 0, windows = 0, history_events = 0, saves = 0, kept_writes = 0;
  std::vector<std::string> counted;
  std::map<std::string, SavedEntry> saved;
  std::vector<std::string> deleted, wav_removed;
  std::vector<std::string> pasted;
  bool local_stopped = false;
  std::shared_ptr<std::atomic<bool>> cloud_stop;
  bool chunks_given = false;
  bool file_given = false;
  std::string phase = "ready";
  std::optional<Sender<std::expected<CloudFinal, CloudError>>> cloud_tx;

  EngineChoice choose_engine() override { return engine; }
  bool phase_is_no_model() override { return no_model; }
  void set_active_phase(ActivePhase p) override {
    phase = p == ActivePhase::Recording ? "recording" : p == ActivePhase::HandsFree ? "hands_free" : "transcribing";
    ++tray;
  }
  IdlePhase engine_readiness() override { return recognizer ? IdlePhase::Ready : IdlePhase::NoModel; }
  void set_idle_phase(IdlePhase p) override {
    phase = p == IdlePhase::Ready ? "ready" : "no_model";
    ++tray;
  }
  std::optional<std::string> last_error() override { return last_error_v; }
  void set_last_error(std::optional<std::string> t) override { last_error_v = std::move(t); }
  void set_last_text(std::string t, std::optional<std::string> id) override {
    last_text_v = std::move(t);
    last_entry_v = std::move(id);
  }
  void clear_partial() override { calls.push_back("clear_partial"); }
  void set_esc_hint(std::optional<Instant> at) override { esc = at; }
  std::optional<Instant> esc_hint() override { return esc; }
  // Returns the old value while storing the new one. That lets the session see whether the warning
  // was already up and act on the first check alone.
  bool swap_limit_warn(bool v) override { return std::exchange(limit_warn, v); }
  bool ui_is_russian() override { return false; }
  // Gives the key in angle brackets in place of a translation, so "<mic_denied>" in an expectation
  // shows which message was chosen and stays valid when wordings change.
  std::string ui_text(const std::string& key) override { return "<" + key + ">"; }
  double quiet_start_seconds() override { return 0.15; }
  void refresh_tray() override { ++tray; }
  void open_window() override { ++windows; }
  void count_error(const std::string& kind) override { counted.push_back(kind); }
  void drop_access_token() override { calls.push_back("drop_access_token"); }
  void start_account_refresh() override { calls.push_back("account_refresh"); }
  void log(const std::string& line) override { logs.push_back(line); }
  void play_cue(Cue c) override { cues.push_back(c); }

  bool has_recognizer() override { return recognizer; }
  std::unique_ptr<LocalWorkerHandle> spawn_local_worker(Receiver<SampleChunk>) override {
    calls.push_back("spawn_local");
    return std::make_unique<FakeLocal>(local_text, &local_stopped);
  }
  Result<std::string> transcribe_local(const std::vector<float>&) override {
    calls.push_back("transcribe_local");
    return recognizer ? whole_text : fail("model not loaded");
  }
  // Queues the configured answer before the handle is returned, so it is there as soon as the
  // session looks. The local sender dies at the return; the copy in cloud_tx then holds the
  // channel open, and resetting that copy is how a test makes the job end without a result.
  CloudJobHandle start_cloud_job(Receiver<SampleChunk>, const std::string& lang) override {
    calls.push_back("cloud_job " + lang);
    CloudJobHandle h;
    auto [tx, rx] = make_channel<std::expected<CloudFinal, CloudError>>();
    if (cloud_result) tx.send(*cloud_result);
    cloud_tx = tx;  // keeps the job "alive" without an answer
    h.result = std::move(rx);
    if (cloud_error_slot) *h.error_slot = cloud_error_slot;
    cloud_stop = h.stop;
    return h;
  }

  Result<void> recorder_start(std::optional<Sender<SampleChunk>> chunks, double, bool with_file) override {
    chunks_given = chunks.has_value();
    file_given = with_file;
    calls.push_back("recorder_start");
    return start_result;
  }
  StopResult recorder_stop() override {
    calls.push_back("recorder_stop");
    return stop_result;
  }
  void recorder_abort() override { calls.push_back("recorder_abort"); }
  std::optional<MicFault> mic_watchdog() override { return fault; }
  SpeechSnapshot recorder_snapshot() override { return snapshot; }
  bool is_mic_denied(const Error&) override { return denied; }

  // Makes the entry under the fixed id "e1" and stores it as "recording", so a second dictation on
  // the same ports would overwrite the first. With history_writable false it fails before storing
  // anything, which leaves saved empty.
  Result<Entry> create_recording() override {
    if (!history_writable) return fail("cannot create folder");
    saved["e1"] = {"recording", 0, {}, {}, kCreatedAt};
    return Entry{"e1", kCreatedAt, 0.0, EntryStatus::Recording, std::nullopt, std::nullopt};
  }
  std::string history_folder() override { return "/h/recordings"; }
  void finalize_recording(const std::string& id) override { calls.push_back("finalize " + id); }
  std::uint64_t salvage_recording(const std::string&) override { return salvaged; }
  void remove_recording_file(const std::string& id) override { wav_removed.push_back(id); }
  // Replaces the whole record, start time included. A session that built its later records without
  // the time from create_recording() would therefore show up as a started_at different from
  // kCreatedAt.
  void save_entry(const Entry& e) override {
    saved[e.id] = {std::string(entry_status_name(e.status)), e.duration_s, e.text, e.error, e.started_at};
    ++saves;
  }
  void write_kept_entries() override { ++kept_writes; }
  void delete_entry_files(const std::string& id) override {
    deleted.push_back(id);
    saved.erase(id);
  }
  void emit_history_changed() override { ++history_events; }

  // Tells the check at the start from the one at the finish by the phase: while it is still
  // "ready" the first answer applies, afterwards the second. This relies on the session asking
  // before it sets the active phase.
  PasswordAnswer is_password_window() override {
    calls.push_back("password_check");
    return phase == "ready" ? password_start : password_finish;
  }
  KeyHeld key_still_held() override { return held; }
  void reset_listener_match() override { calls.push_back("reset_match"); }
  void prune_released_modifiers() override { calls.push_back("prune"); }
  // Yields an empty string for text made of spaces and otherwise the text unchanged. The stripped
  // copy serves as a test for emptiness: "   " becomes "", while "hello world" strips to
  // "helloworld", which is not empty, so the original with its space is returned.
  std::string postprocess(const std::string& t) override {
    std::string s = t;
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s.empty() ? s : t;
  }
  // Notes the text before answering, so pasted lists attempts, including those that end in a
  // failure.
  std::optional<PasteFailure> paste_text(const std::string& t) override {
    pasted.push_back(t);
    return paste_failure;
  }

  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  bool called(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
};

// Builds the answer of a stop that went well: 2.5 seconds give 40000 samples at 16 kHz, all at the
// level given as peak, so the samples and the reported peak agree. A peak of 0 makes digital
// silence. has_file is set here, and tests of dictations without a recording file clear it
// afterwards.
StopResult recording_of(double seconds, float peak = 0.5f) {
  StopResult r;
  r.samples.assign(static_cast<std::size_t>(seconds * 16000), peak);
  r.samples_written = r.samples.size();
  r.has_file = true;
  r.peak = peak;
  return r;
}

// The member order matters: the session is built from the ports and the clock, so both must be
// declared before it. Members are destroyed in reverse, so the session also goes first.
struct Fixture {
  FakePorts ports;
  ManualClock clock;
  DictationSession session{ports, clock};
};

}  // namespace

// The plain path from start to paste. The 2500 ms on the clock and the 40000 samples both come to
// 2.5 seconds, so the expected duration does not depend on which of them is used. The log counts
// the 11 characters of "hello world", the space included.
TEST(DictationSession, HeldDictationPastesAndKeepsEntry) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  EXPECT_EQ(f.ports.phase, "recording");
  EXPECT_TRUE(f.ports.logged("talvex: engine local"));
  EXPECT_TRUE(f.ports.chunks_given);
  f.clock.advance(2500ms);
  f.ports.stop_result = recording_of(2.5);
  f.session.finish();
  ASSERT_EQ(f.ports.pasted, std::vector<std::string>{"hello world"});
  EXPECT_EQ(f.ports.cues, (std::vector<Cue>{Cue::Start, Cue::Stop}));
  EXPECT_EQ(f.ports.saved["e1"].status, "ok");
  EXPECT_EQ(f.ports.saved["e1"].text, "hello world");
  EXPECT_DOUBLE_EQ(f.ports.saved["e1"].duration, 2.5);
  EXPECT_EQ(f.ports.saved["e1"].started_at, kCreatedAt);
  EXPECT_TRUE(f.ports.called("finalize e1"));
  EXPECT_EQ(f.ports.saves, 2) << "the duration at the stop, then the outcome";
  EXPECT_EQ(f.ports.last_text_v, "hello world");
  EXPECT_EQ(f.ports.last_entry_v, "e1");
  EXPECT_TRUE(f.ports.logged("talvex: pasted 11 chars"));
  EXPECT_EQ(f.ports.phase, "ready");
  EXPECT_FALSE(f.session.active());
}

// Without an engine, start() refuses before it makes a sound, a record or a recording. The phase
// decides whether the window opens: it does when no model is present, and otherwise the refusal
// stays quiet.
TEST(DictationSession, NothingToRecogniseWith) {
  struct Case {
    bool no_model;
    int windows;
  };
  for (Case c : {Case{true, 1}, Case{false, 0}}) {
    Fixture f;
    f.ports.engine = EngineChoice::None;
    f.ports.no_model = c.no_model;
    EXPECT_FALSE(f.session.start(false));
    EXPECT_EQ(f.ports.windows, c.windows);
    EXPECT_TRUE(f.ports.cues.empty());
    EXPECT_FALSE(f.ports.called("recorder_start"));
    EXPECT_TRUE(f.ports.saved.empty());
  }
}

// The recorder fails after the start cue, the entry and the local worker already exist, so start()
// has to undo them: the entry's files are deleted and the worker is stopped. No history event is
// sent, since the entry was not announced before. is_mic_denied() picks between the two notices.
TEST(DictationSession, FailedStartShowsTheRightNotice) {
  for (bool denied : {false, true}) {
    Fixture f;
    f.ports.start_result = std::unexpected(Error("the microphone did not open"));
    f.ports.denied = denied;
    EXPECT_FALSE(f.session.start(false));
    EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"});
    EXPECT_EQ(f.ports.history_events, 0);
    EXPECT_EQ(f.ports.cues, (std::vector<Cue>{Cue::Start, Cue::Error}));
    EXPECT_EQ(f.ports.last_error_v, denied ? "<mic_denied>" : "<mic_open_failed>");
    EXPECT_TRUE(f.ports.local_stopped);
    EXPECT_EQ(f.ports.windows, 1);
    EXPECT_EQ(f.ports.phase, "ready") << "a failed start leaves the phase";
    EXPECT_TRUE(f.ports.logged("talvex: microphone did not open: the microphone did not open"));
  }
}

// Age decides what a cancel leaves behind: at 200 ms the entry goes, at 5040 ms it stays as
// "cancelled" but loses its audio. recorder_abort() returns nothing, so the duration comes from
// elapsed time, and the expected 5.0 for 5.04 seconds shows that it is stored less finely than the
// clock.
TEST(DictationSession, CancelEarlyDeletesLateKeepsCancelledEntry) {
  struct Case {
    std::chrono::milliseconds after;
    bool kept;
    double duration;
  };
  for (Case c : {Case{200ms, false, 0}, Case{5040ms, true, 5.0}}) {
    Fixture f;
    ASSERT_TRUE(f.session.start(false));
    f.clock.advance(c.after);
    f.session.cancel();
    EXPECT_TRUE(f.ports.called("recorder_abort"));
    EXPECT_EQ(f.ports.history_events, 1);
    EXPECT_EQ(f.ports.cues.back(), Cue::Error);
    EXPECT_TRUE(f.ports.logged("talvex: cancelled: not recognised, not saved"));
    if (c.kept) {
      EXPECT_EQ(f.ports.saved["e1"].status, "cancelled");
      EXPECT_DOUBLE_EQ(f.ports.saved["e1"].duration, c.duration);
      EXPECT_EQ(f.ports.saved["e1"].started_at, kCreatedAt);
      EXPECT_EQ(f.ports.wav_removed, std::vector<std::string>{"e1"});
    } else {
      EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"});
    }
  }
}

// A discard differs from an early cancel in its sound: the start cue is not followed by an error
// cue. The entry is deleted and the history event sent in both.
TEST(DictationSession, DiscardPlaysNoCueAndDeletes) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.session.discard();
  EXPECT_EQ(f.ports.cues, std::vector<Cue>{Cue::Start});
  EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"});
  EXPECT_EQ(f.ports.history_events, 1);
  EXPECT_TRUE(f.ports.local_stopped);
  EXPECT_TRUE(f.ports.logged("talvex: chord right after the start: discarded"));
}

// With a limit of 600 seconds the warning falls at 540. The check at 541 must not repeat it, and
// 540 + 1 + 59 reaches the limit exactly, which already counts. The tray count is taken after
// start() because setting the phase raises it too.
TEST(DictationSession, OneMinuteWarningOnceThenLimitFinishes) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.clock.advance(540s);
  int tray_before = f.ports.tray;
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  f.clock.advance(1s);
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  EXPECT_EQ(std::count(f.ports.logs.begin(), f.ports.logs.end(), "talvex: one minute of the dictation limit left"), 1);
  EXPECT_EQ(f.ports.tray, tray_before + 1);
  f.clock.advance(59s);
  auto r = f.session.periodic_checks(true);
  EXPECT_EQ(r.action, CheckAction::Finish);
  EXPECT_TRUE(r.force_idle);
  EXPECT_TRUE(f.ports.logged("talvex: dictation limit 600 s reached, finishing"));
}

// Three misses in a row are needed, so one wrong reading does not end a dictation. The count here
// runs 1, 2, back to 0 on Unknown, 1, back to 0 outside Held, then 1, 2, 3 and Finish. The
// listener's match is reset as well, because the release of the key was not seen.
TEST(DictationSession, StillHeldTestFinishesAfterThreeMisses) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.ports.held = KeyHeld::NotHeld;
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  f.ports.held = KeyHeld::Unknown;  // Wayland or no key map resets the count
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  f.ports.held = KeyHeld::NotHeld;
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  EXPECT_EQ(f.session.periodic_checks(false).action, CheckAction::None) << "outside Held the count resets";
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::None);
  EXPECT_EQ(f.session.periodic_checks(true).action, CheckAction::Finish);
  EXPECT_TRUE(f.ports.called("reset_match"));
}

// Silence is measured in samples from the recorder, and the clock stands still here. With 640000
// samples consumed, a last mark at 160001 leaves 479999, one short of 30 seconds at 16 kHz; a mark
// at 160000 leaves 480000 and stops the dictation. If speech was heard the text is worth
// finishing, otherwise the dictation is cancelled with a notice.
TEST(DictationSession, HandsFreeSilenceHeardAndNotHeard) {
  for (bool speech : {true, false}) {
    Fixture f;
    ASSERT_TRUE(f.session.start(true));
    EXPECT_EQ(f.ports.phase, "hands_free");
    f.ports.snapshot = {16000 * 40, 16000 * 10 + 1, speech};
    EXPECT_EQ(f.session.periodic_checks(false).action, CheckAction::None) << "29.99 s is not yet silence";
    f.ports.snapshot = {16000 * 40, 16000 * 10, speech};
    auto r = f.session.periodic_checks(false);
    EXPECT_TRUE(r.force_idle);
    EXPECT_TRUE(f.ports.logged("talvex: hands-free: 30 s without speech, stopping"));
    if (speech) {
      EXPECT_EQ(r.action, CheckAction::Finish);
      EXPECT_FALSE(f.ports.last_error_v);
    } else {
      EXPECT_EQ(r.action, CheckAction::Cancel);
      EXPECT_EQ(f.ports.last_error_v, "<handsfree_silence>");
    }
  }
}

// The hint goes when its age is greater than two seconds, unlike the dictation limit, which acts
// on the exact value. Losing the hint does not end the recording.
TEST(DictationSession, EscHintExpiresAfterTwoSeconds) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.session.esc_warning();
  f.clock.advance(2s);
  f.session.periodic_checks(true);
  EXPECT_TRUE(f.ports.esc) << "exactly 2 s is not yet expired";
  f.clock.advance(1ms);
  f.session.periodic_checks(true);
  EXPECT_FALSE(f.ports.esc);
  EXPECT_TRUE(f.ports.logged("talvex: esc hint expired, still recording"));
}

// A microphone that fails midway still leaves sound worth recognising, so the check asks for a
// finish and the text is pasted. The notice has to come after that, since a finish that pastes its
// text clears the last error. The check returns the action and the test, as the caller, runs
// finish().
TEST(DictationSession, WatchdogFaultFinishesAndPastedTextIsFollowedByNotice) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.ports.fault = MicFault{false, "device gone"};
  auto r = f.session.periodic_checks(true);
  EXPECT_EQ(r.action, CheckAction::Finish);
  EXPECT_TRUE(f.ports.logged("talvex: microphone failed during the recording: Error(\"device gone\")"));
  f.ports.stop_result = recording_of(1.0);
  f.session.finish();
  EXPECT_EQ(f.ports.pasted.size(), 1u);
  EXPECT_EQ(f.ports.cues, (std::vector<Cue>{Cue::Start, Cue::Stop, Cue::Error}));
  EXPECT_EQ(f.ports.last_error_v, "<mic_stopped>");
  EXPECT_EQ(f.ports.windows, 1);
}

// The error starts as "old" so that three results can be told apart: kept for a recording that is
// too short, cleared when recognition works, replaced when something fails. Zero level counts as a
// missing signal at 3.0 seconds but not at 0.4, where the samples still go to recognition. Empty
// text is a success with nothing to paste, and a failed paste leaves the entry "ok" because the
// text itself is good.
TEST(DictationSession, FinishOutcomesTable) {
  struct Case {
    const char* name;
    double seconds;
    float peak;
    Result<std::string> local;
    std::optional<PasteFailure> paste;
    const char* status;  // "" = deleted
    std::optional<std::string> last_error;
    bool pasted;
    std::vector<Cue> cues;
  };
  const std::vector<Case> cases = {
      {"too short", 0.2, 0.5f, std::string("x"), {}, "", std::string("old"), false, {Cue::Start, Cue::Stop}},
      {"digital silence", 3.0, 0.0f, std::string("x"), {}, "failed", std::string("<mic_no_signal>"), false,
       {Cue::Start, Cue::Stop, Cue::Error}},
      {"short silence is recognised", 0.4, 0.0f, std::string("x"), {}, "ok", std::nullopt, true, {Cue::Start, Cue::Stop}},
      {"empty text", 1.0, 0.5f, std::string("   "), {}, "ok", std::nullopt, false, {Cue::Start, Cue::Stop}},
      {"recognition fails", 1.0, 0.5f, std::unexpected(Error("decode", {"bad"})), {}, "failed",
       std::string("decode: bad"), false, {Cue::Start, Cue::Stop, Cue::Error}},
      {"paste fails", 1.0, 0.5f, std::string("text"), PasteFailure{"paste:clipboard", "clipboard busy"}, "ok",
       std::string("clipboard busy"), true, {Cue::Start, Cue::Stop, Cue::Error}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ports.last_error_v = "old";
    f.ports.local_text = c.local;
    f.ports.paste_failure = c.paste;
    ASSERT_TRUE(f.session.start(false)) << c.name;
    f.ports.stop_result = recording_of(c.seconds, c.peak);
    f.session.finish();
    // An empty status string stands for a deleted entry. The branch also keeps saved["e1"] from
    // being read, and so created, in that case.
    if (*c.status) {
      EXPECT_EQ(f.ports.saved["e1"].status, c.status) << c.name;
      EXPECT_EQ(f.ports.saved["e1"].started_at, kCreatedAt) << c.name;
    } else {
      EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"}) << c.name;
    }
    EXPECT_EQ(f.ports.history_events, 1) << c.name;
    EXPECT_EQ(f.ports.last_error_v, c.last_error) << c.name;
    EXPECT_EQ(!f.ports.pasted.empty(), c.pasted) << c.name;
    EXPECT_EQ(f.ports.cues, c.cues) << c.name;
  }
}

// The first part of a paste failure is the name it is counted under, the second the text for the
// log. The entry keeps the recognised text, so it is not lost with the failed paste.
TEST(DictationSession, PasteFailureIsCountedAndTextKept) {
  Fixture f;
  f.ports.paste_failure = PasteFailure{"paste:input", "keys could not be sent"};
  ASSERT_TRUE(f.session.start(false));
  f.ports.stop_result = recording_of(1.0);
  f.session.finish();
  EXPECT_EQ(f.ports.counted, std::vector<std::string>{"paste:input"});
  EXPECT_EQ(f.ports.saved["e1"].text, "hello world");
  EXPECT_TRUE(f.ports.logged("talvex: dictation failed: keys could not be sent"));
}

// password_finish stays No here, so the refusal at the end rests on the answer given at the start,
// which the session must remember. Recording itself goes on, but without a chunk sender and
// without an entry, and finish() then shows the notice in place of pasting.
TEST(DictationSession, PasswordAtStartStopsRecognitionAndKeepsNothing) {
  for (EngineChoice engine : {EngineChoice::Local, EngineChoice::Cloud}) {
    const bool cloud = engine == EngineChoice::Cloud;
    SCOPED_TRACE(cloud ? "cloud" : "local");
    Fixture f;
    f.ports.engine = engine;
    f.ports.password_start = PasswordAnswer::Yes;
    ASSERT_TRUE(f.session.start(false));
    if (!cloud) {
      EXPECT_TRUE(f.ports.local_stopped) << "the live recogniser stops before any audio";
    }
    EXPECT_FALSE(f.ports.called("cloud_job en")) << "no token is fetched and no stream opened for a password";
    EXPECT_FALSE(f.ports.chunks_given) << "no audio goes to a recogniser";
    EXPECT_TRUE(f.ports.saved.empty());
    EXPECT_TRUE(f.ports.logged("talvex: password field: not kept in the history"));
    f.ports.stop_result = recording_of(2.0);
    f.ports.stop_result.has_file = false;
    f.session.finish();
    EXPECT_TRUE(f.ports.pasted.empty());
    EXPECT_EQ(f.ports.last_error_v, "<password_field>");
    EXPECT_EQ(f.ports.cues, (std::vector<Cue>{Cue::Start, Cue::Stop, Cue::Error}));
    EXPECT_EQ(f.ports.windows, 0);
  }
}

// The window became a password field after the start, so an entry already exists and finish() has
// to delete it as well as hold the text back.
TEST(DictationSession, PasswordOnlyAtFinishDeletesEntry) {
  Fixture f;
  f.ports.password_finish = PasswordAnswer::Yes;
  ASSERT_TRUE(f.session.start(false));
  f.ports.stop_result = recording_of(2.0);
  f.session.finish();
  EXPECT_TRUE(f.ports.pasted.empty());
  EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"});
  EXPECT_EQ(f.ports.cues, (std::vector<Cue>{Cue::Start, Cue::Stop, Cue::Error}));
}

// A stop that timed out brings no samples, which by length alone would look like a recording too
// short to keep. The session asks for the salvaged length instead: 48000 samples at 16 kHz give
// 3.0 seconds, and the entry stays as "failed" with its file.
TEST(DictationSession, StopWithoutAnswerKeepsRecordingAsFailed) {
  Fixture f;
  ASSERT_TRUE(f.session.start(false));
  f.ports.stop_result = StopResult{};
  f.ports.stop_result.fault = MicFault{};
  f.ports.stop_result.timed_out = true;
  f.ports.salvaged = 48000;
  f.session.finish();
  EXPECT_TRUE(f.ports.pasted.empty());
  EXPECT_TRUE(f.ports.deleted.empty()) << "the recording must not be lost";
  EXPECT_EQ(f.ports.saved["e1"].status, "failed");
  EXPECT_DOUBLE_EQ(f.ports.saved["e1"].duration, 3.0);
  EXPECT_EQ(f.ports.saved["e1"].started_at, kCreatedAt);
  EXPECT_EQ(f.ports.last_error_v, "<mic_stopped_nothing>");
  EXPECT_FALSE(f.ports.last_text_v);
}

// A history that cannot be written must not cost the user the dictation. Recording runs without a
// file, the text is pasted and remembered without an entry id, and the log is the one place that
// mentions the folder.
TEST(DictationSession, HistoryNotWritableGoesOnWithoutEntry) {
  Fixture f;
  f.ports.history_writable = false;
  ASSERT_TRUE(f.session.start(false));
  EXPECT_TRUE(f.ports.logged("talvex: history folder not writable: /h/recordings"));
  EXPECT_FALSE(f.ports.file_given);
  EXPECT_EQ(f.ports.phase, "recording");
  f.ports.stop_result = recording_of(1.0);
  f.ports.stop_result.has_file = false;
  f.session.finish();
  EXPECT_EQ(f.ports.pasted.size(), 1u);
  EXPECT_EQ(f.ports.last_entry_v, std::nullopt);
  EXPECT_TRUE(f.ports.saved.empty());
  EXPECT_EQ(f.ports.history_events, 0);
  EXPECT_EQ(f.ports.last_error_v, std::nullopt) << "nothing is shown to the user";
  EXPECT_EQ(f.ports.windows, 0);
}

// Falling back to the local model needs a recogniser and an error that allows it. A timeout falls
// back without a notice; an auth error falls back, shows one and drops the token; in_use does not
// fall back even with a model loaded. Without a model the entry ends as "failed", and the notice
// is the server's own message where it says more than the code.
TEST(DictationSession, CloudFailuresTable) {
  struct Case {
    const char* name;
    std::optional<std::expected<CloudFinal, CloudError>> result;
    bool recognizer;
    const char* counted;
    std::optional<std::string> last_error;
    bool pasted;
    bool token_dropped;
  };
  const std::vector<Case> cases = {
      {"timeout falls back", std::nullopt, true, "cloud:timeout", std::nullopt, true, false},
      {"auth falls back and forgets the token", std::unexpected(CloudError::server("auth", "expired")), true,
       "cloud:auth", std::string("<cloud_failed>"), true, true},
      {"in_use does not fall back", std::unexpected(CloudError::server("in_use", "in_use")), true, "cloud:in_use",
       std::string("<cloud_in_use>"), false, false},
      {"network without a model", std::unexpected(CloudError::net("connection refused")), false, "cloud:network",
       std::string("<cloud_offline_no_model>"), false, false},
      {"server message shown", std::unexpected(CloudError::server("quota", "Monthly limit reached")), false,
       "cloud:quota", std::string("Monthly limit reached"), false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ports.engine = EngineChoice::Cloud;
    f.ports.recognizer = c.recognizer;
    f.ports.cloud_result = c.result;
    ASSERT_TRUE(f.session.start(false)) << c.name;
    EXPECT_TRUE(f.ports.called("cloud_job en")) << c.name;
    // cloud_tx holds the last sender, so dropping it closes the channel and the session sees an
    // end in place of waiting for an answer. It exists from start() on, hence the place of this
    // line.
    if (!c.result) f.ports.cloud_tx.reset();  // the job ended without a result
    f.ports.stop_result = recording_of(1.0);
    f.session.finish();
    EXPECT_EQ(f.ports.counted, std::vector<std::string>{c.counted}) << c.name;
    EXPECT_EQ(f.ports.last_error_v, c.last_error) << c.name;
    EXPECT_EQ(f.ports.pasted.size(), c.pasted ? 1u : 0u) << c.name;
    EXPECT_EQ(f.ports.called("drop_access_token"), c.token_dropped) << c.name;
    EXPECT_EQ(f.ports.saved["e1"].status, c.pasted ? "ok" : "failed") << c.name;
  }
}

// Here the check ends the dictation itself, so it returns None: a Finish or Cancel would make the
// caller end it a second time. force_idle still tells the caller to bring its gesture state back
// to idle while the key may be down.
TEST(DictationSession, CloudInUseWhileRecordingStopsAtOnce) {
  Fixture f;
  f.ports.engine = EngineChoice::Cloud;
  f.ports.cloud_error_slot = CloudError::server("in_use", "in_use");
  ASSERT_TRUE(f.session.start(false));
  auto r = f.session.periodic_checks(true);
  EXPECT_TRUE(r.force_idle);
  EXPECT_EQ(r.action, CheckAction::None);
  EXPECT_TRUE(f.ports.called("recorder_abort"));
  EXPECT_EQ(f.ports.deleted, std::vector<std::string>{"e1"});
  EXPECT_EQ(f.ports.history_events, 0) << "no history event although the files are deleted";
  EXPECT_EQ(f.ports.last_error_v, "<cloud_in_use>");
  EXPECT_EQ(f.ports.counted, std::vector<std::string>{"cloud:in_use"});
  EXPECT_FALSE(f.session.active());
}

// Records kept after failed saves get their chance at the end of every dictation, whether or not it
// writes a record of its own.
TEST(DictationSession, EveryEndWritesTheKeptRecords) {
  // prepare runs before start() because several cases change what start() does; end runs two
  // seconds later and is whatever closes the dictation. For the cloud case that is a periodic
  // check, not finish().
  struct Case {
    const char* name;
    std::function<void(Fixture&)> prepare;
    std::function<void(Fixture&)> end;
  };
  const auto finish = [](Fixture& f) { f.session.finish(); };
  const auto none = [](Fixture&) {};
  const std::vector<Case> cases = {
      {"pasted", [](Fixture& f) { f.ports.stop_result = recording_of(2.0); }, finish},
      {"too short", [](Fixture& f) { f.ports.stop_result = recording_of(0.1); }, finish},
      {"silent", [](Fixture& f) { f.ports.stop_result = recording_of(2.0, 0.0f); }, finish},
      {"stop not answered",
       [](Fixture& f) {
         f.ports.stop_result = StopResult{};
         f.ports.stop_result.timed_out = true;
       },
       finish},
      {"password at the start", [](Fixture& f) { f.ports.password_start = PasswordAnswer::Yes; }, finish},
      {"history not writable",
       [](Fixture& f) {
         f.ports.history_writable = false;
         f.ports.stop_result = recording_of(2.0);
       },
       finish},
      {"discarded", none, [](Fixture& f) { f.session.discard(); }},
      {"cancelled", none, [](Fixture& f) { f.session.cancel(); }},
      {"cloud in use",
       [](Fixture& f) {
         f.ports.engine = EngineChoice::Cloud;
         f.ports.cloud_error_slot = CloudError::server("in_use", "in_use");
       },
       [](Fixture& f) { f.session.periodic_checks(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.prepare(f);
    ASSERT_TRUE(f.session.start(false));
    f.clock.advance(2s);
    EXPECT_EQ(f.ports.kept_writes, 0);
    c.end(f);
    EXPECT_FALSE(f.session.active());
    // Exactly one write per dictation: a path that skips the common ending would give 0, and one
    // that passes through it twice would give 2.
    EXPECT_EQ(f.ports.kept_writes, 1);
  }
}

// A network error counts as a timeout by its message, "cloud timed out", and as a plain network
// error otherwise. A server message that is empty or merely repeats the code tells the user
// nothing, so the general text is shown for both.
TEST(DictationSession, CloudHelpers) {
  EXPECT_EQ(describe_cloud_error(CloudError::net("x")), "network: x");
  EXPECT_EQ(describe_cloud_error(CloudError::server("busy", "try later")), "busy: try later");
  EXPECT_EQ(cloud_error_kind(CloudError::net("cloud timed out")), "cloud:timeout");
  EXPECT_EQ(cloud_error_kind(CloudError::net("dns")), "cloud:network");
  FakePorts p;
  EXPECT_EQ(cloud_failure_text(p, CloudError::server("x", "")), "<cloud_failed>");
  EXPECT_EQ(cloud_failure_text(p, CloudError::server("busy", "busy")), "<cloud_failed>");
}

#include "core/dictation/dictation_thread.h"

namespace {

// Gestures at fixed times on a manual clock; closes after the last one and a quiet tail.
class ScriptedGestures : public GestureSource {
 public:
  // Gesture times and the tail both count from the clock's time at construction, so a tail of 10 s
  // after a last gesture at 3.1 s leaves 6.9 s of quiet. end_ is computed from start_, which works
  // because start_ is declared before it.
  ScriptedGestures(ManualClock& clock, std::vector<std::pair<std::chrono::milliseconds, HotkeyEvent>> script,
                   std::chrono::milliseconds tail)
      : clock_(clock), start_(clock.now()), script_(std::move(script)), end_(start_ + tail) {}
  // Plays the wait by moving the clock. With the time at 450 ms, a gesture due at 600 ms and a
  // wait of 100 ms, the first call moves to 550 ms and reports a timeout; the next finds 600
  // within reach, moves there and returns the gesture. After the last gesture it times out until
  // the end is reached, or closes at once if the caller would wait forever.
  std::expected<HotkeyEvent, RecvError> next(std::chrono::nanoseconds max_wait) override {
    const Instant now = clock_.now();
    const bool forever = max_wait == kWaitForever;  // idle: sleeps until the next gesture or the end
    if (i_ < script_.size()) {
      Instant at = start_ + script_[i_].first;
      // Testing forever first keeps the endless wait from being added to the current time.
      if (forever || at <= now + max_wait) {
        // A gesture whose time has already passed is handed over late, without moving the clock.
        if (at > now) clock_.advance(at - now);
        return script_[i_++].second;
      }
    } else if (now >= end_ || forever) {
      return std::unexpected(RecvError::Closed);
    }
    // The step of at least one nanosecond keeps time moving when the caller asks for no wait at
    // all; otherwise the loop could poll forever without reaching the next gesture.
    clock_.advance(std::max(max_wait, std::chrono::nanoseconds(1)));
    return std::unexpected(RecvError::Timeout);
  }

 private:
  // The same clock the dictation loop reads, so moving it here is what ages the recording and its
  // hints.
  ManualClock& clock_;
  Instant start_;
  std::vector<std::pair<std::chrono::milliseconds, HotkeyEvent>> script_;
  std::size_t i_ = 0;
  Instant end_;
};

}  // namespace

// Runs whole gesture sequences through the loop. A release after 2500 ms finishes a held
// dictation, while one after 150 ms leaves it running until the second tap, which gives one paste
// and one start cue for two presses. Escapes at 500 and 1900 ms lie 1400 ms apart, within the two
// seconds of the hint, so the second cancels. Another key at 600 ms discards a lone modifier's
// dictation without an error cue.
TEST(DictationThread, GesturesDriveTheSession) {
  struct Case {
    const char* name;
    bool lone;
    std::vector<std::pair<std::chrono::milliseconds, HotkeyEvent>> script;
    std::size_t pasted;
    std::vector<Cue> cues;
  };
  using E = HotkeyEvent;
  const std::vector<Case> cases = {
      {"held lone modifier", true, {{0ms, E::Press}, {2500ms, E::Release}}, 1, {Cue::Start, Cue::Stop}},
      {"tap then tap", true, {{0ms, E::Press}, {150ms, E::Release}, {3000ms, E::Press}, {3100ms, E::Release}}, 1,
       {Cue::Start, Cue::Stop}},
      {"double esc cancels", false, {{0ms, E::Press}, {500ms, E::Esc}, {1900ms, E::Esc}, {2500ms, E::Release}}, 0,
       {Cue::Start, Cue::Error}},
      {"chord discards", true, {{0ms, E::Press}, {600ms, E::OtherKey}, {700ms, E::Release}}, 0, {Cue::Start}},
  };
  for (const auto& c : cases) {
    FakePorts ports;
    ManualClock clock;
    // The recorder answers with two seconds whatever the script's timing, so the number of pastes
    // depends on the gestures and not on a recording that is too short.
    ports.stop_result = recording_of(2.0);
    ScriptedGestures gestures(clock, c.script, 10s);
    dictation::run_dictation(gestures, ports, [&] { return c.lone; }, clock);
    EXPECT_EQ(ports.pasted.size(), c.pasted) << c.name;
    EXPECT_EQ(ports.cues, c.cues) << c.name;
    EXPECT_EQ(ports.phase, "ready") << c.name;
  }
}
