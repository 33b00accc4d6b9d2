#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "app/startup/app_exit.h"
#include "core/audio/wav_file.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/recognition/recognizer.h"
#include "core/strings/ui_strings.h"
#include "tests/support/command_fixture.h"
#include "tests/unit/hotkey_log_probe.h"

namespace talvex::test {
namespace {

bool log_has(std::string_view needle) {
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class HistoryCommands : public CommandFixture {
 protected:
  // A finished dictation: its record and a real recording of `samples` samples.
  void add(const std::string& id, std::int64_t started_at, std::optional<std::string> text = "text",
           EntryStatus status = EntryStatus::Ok, std::size_t samples = 1600) {
    save_history_entry(history(), Entry{id, started_at, samples / 16000.0, status, std::move(text), std::nullopt});
    auto fd = create_wav_file(history() / (id + ".wav"));
    ASSERT_TRUE(fd);
    WavWriter w{0, *fd};
    std::vector<float> s(samples, 0.25f);
    append_wav_samples(w, s);
    close_wav_writer(w);
    ASSERT_TRUE(finalize_wav(history() / (id + ".wav")));
  }
  void show_as_last_text(const std::string& id, const std::string& text) {
    shared->last_text.set(text);
    shared->last_entry_id.set(id);
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(history())) out.insert(e.path().filename().string());
    return out;
  }
  bool has(const std::string& name) const { return fs::exists(history() / name); }
  // Lets the purge of the n-th started worker run and waits for it to end.
  void purge(int n) {
    clock.release(n);
    workers.join(n);
  }
  std::size_t history_events() const { return app.events_named("history").size(); }
};

TEST_F(HistoryCommands, DeleteThenUndoBringsEntryAndShownTextBack) {
  add("100", 1000, "hello");
  show_as_last_text("100", "hello");

  EXPECT_TRUE(ok("history_delete", R"({"id":"100"})").is_null());
  EXPECT_EQ(files(), (std::set<std::string>{"100.json.del", "100.wav.del"}));
  EXPECT_EQ(shared->last_text.get(), std::nullopt);
  EXPECT_EQ(shared->last_entry_id.get(), std::nullopt);
  EXPECT_EQ(history_events(), 1u);
  auto status = parse_json_strict(app.events_named("status").back().payload);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["last_text"].is_null());
  EXPECT_TRUE(ok("history_list").empty());

  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), true);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json", "100.wav"}));
  EXPECT_EQ(shared->last_text.get(), "hello");
  EXPECT_EQ(shared->last_entry_id.get(), "100");
  EXPECT_FALSE(shared->pending_delete.get());
  EXPECT_TRUE(log_has("talvex: history: delete undone"));

  // The end of the first delete's window finds an undone entry and leaves it alone.
  purge(0);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json", "100.wav"}));
  ASSERT_EQ(ok("history_list").size(), 1u);
}

TEST_F(HistoryCommands, UndoAfterThePurgeFindsNothingButStillPushes) {
  add("100", 1000, "hello");
  show_as_last_text("100", "hello");
  ok("history_delete", R"({"id":"100"})");
  purge(0);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(shared->pending_delete.get());
  EXPECT_EQ(history_events(), 2u);  // the delete's and the purge's

  const int refreshes = app.tray_refreshes();
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), false);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(shared->last_text.get(), std::nullopt);
  EXPECT_EQ(history_events(), 3u);
  EXPECT_EQ(app.tray_refreshes(), refreshes + 1);
}

// The undo comes just as the delete's window closes: the purge is let go and the undo follows at
// once (the purge still waking up) or once it is awake (already on its way). Either one wins
// whole: an undo that says true has the record, the recording and the shown text back and nothing
// purges them; one that says false finds every file gone and the text with it.
TEST_F(HistoryCommands, AnUndoAndThePurgeAtTheEndOfItsWindowHaveOneWinner) {
  constexpr int kRounds = 1000;
  int undone = 0, purged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = std::to_string(1'000'000 + round);
    const std::string text = "text " + id;
    const std::string args = Json{{"id", id}}.dump();
    add(id, 1000 + round, text);
    show_as_last_text(id, text);
    ok("history_delete", args);  // worker `round`, asleep for the window
    ASSERT_TRUE(wait_until([&] { return clock.sleeping() == 1; }, std::chrono::seconds(60)));
    clock.release(round);
    if (round % 2 == 1) {
      ASSERT_TRUE(wait_until([&] { return clock.sleeping() == 0; }, std::chrono::seconds(60)));
    }
    const bool restored = ok("history_undo", args).get<bool>();
    workers.join(round);

    const bool json = has(id + ".json"), wav = has(id + ".wav"), leftovers = has(id + ".json.del") || has(id + ".wav.del");
    if (restored) {
      ++undone;
      EXPECT_TRUE(json && wav && !leftovers) << "round " << round << ": undone without its files";
      EXPECT_EQ(shared->last_text.get(), text) << "round " << round;
      EXPECT_EQ(shared->last_entry_id.get(), id) << "round " << round;
      delete_entry_files(history(), id);
    } else {
      ++purged;
      EXPECT_FALSE(json || wav || leftovers) << "round " << round << ": a lost undo left files";
      EXPECT_EQ(shared->last_text.get(), std::nullopt) << "round " << round;
    }
    EXPECT_FALSE(shared->pending_delete.get()) << "round " << round;
    if (HasFailure()) break;
  }
  // Both ends of the race were met: otherwise the rounds proved nothing.
  EXPECT_GT(undone, 0);
  EXPECT_GT(purged, 0);
}

TEST_F(HistoryCommands, UndoAfterANewerDictationShowsTheUndoneTextAgain) {
  add("100", 1000, "older");
  show_as_last_text("100", "older");
  ok("history_delete", R"({"id":"100"})");
  add("200", 2000, "newer");
  show_as_last_text("200", "newer");  // as the dictation thread sets them
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), true);
  EXPECT_EQ(shared->last_text.get(), "older");
  EXPECT_EQ(shared->last_entry_id.get(), "100");
}

TEST_F(HistoryCommands, ASecondDeleteWithinTheWindowRemovesTheEntryForGood) {
  add("100", 1000);
  ok("history_delete", R"({"id":"100"})");
  ok("history_delete", R"({"id":"100"})");
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), false);
}

// Delete, undo and delete again: the first delete's purge comes while the second delete's window is
// still open, and must not cut it short.
TEST_F(HistoryCommands, EachDeleteGetsItsWholeUndoWindow) {
  add("100", 1000);
  ok("history_delete", R"({"id":"100"})");  // worker 0
  ok("history_undo", R"({"id":"100"})");
  ok("history_delete", R"({"id":"100"})");  // worker 1
  purge(0);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json.del", "100.wav.del"}));
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), true);

  ok("history_delete", R"({"id":"100"})");  // worker 2
  purge(1);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json.del", "100.wav.del"}));
  purge(2);
  EXPECT_TRUE(files().empty());
}

TEST_F(HistoryCommands, IdsThatCouldNameOtherFilesTouchNothing) {
  add("100", 1000);
  fs::create_directories(home / "outside");
  for (const char* name : {"x.json", "x.wav", "x.json.del", "x.wav.del"}) std::ofstream(home / "outside" / name) << "keep";
  std::ofstream(history() / "a.b.json") << "{}";
  std::ofstream(history() / "a.b.json.del") << "{}";
  const auto before = files();
  for (const char* id : {"../outside/x", "/etc/passwd", "..", ".", "a.b", "", "100/", "100\\x"}) {
    const std::string args = Json{{"id", id}}.dump();
    ok("history_delete", args);
    EXPECT_EQ(ok("history_undo", args), false) << id;
    EXPECT_EQ(rejection("history_copy", args), "no text") << id;
    EXPECT_EQ(rejection("history_play", args), "bad id") << id;
    EXPECT_EQ(rejection("history_retry", args), "no such dictation") << id;
  }
  EXPECT_EQ(files(), before);

  // Each delete still closes its window with a "history" event, and its purge touches nothing
  // either ("a.b.json.del" would be the purge's for the id "a.b").
  EXPECT_EQ(workers.started(), 8u);
  const auto events = history_events();
  clock.release_all();
  workers.join_all();
  EXPECT_EQ(history_events(), events + 8);
  EXPECT_EQ(files(), before);
  for (const char* name : {"x.json", "x.wav", "x.json.del", "x.wav.del"}) EXPECT_TRUE(fs::exists(home / "outside" / name));
}

TEST_F(HistoryCommands, DeleteAllSweepsStraysSparesTheRecordingAndLeavesUnreadableRecords) {
  add("1", 100);
  add("2", 200);
  add("3", 300, std::nullopt, EntryStatus::Recording);  // the dictation under way
  shared->phase.set(Phase::Recording);
  std::ofstream(history() / "3.json.tmp") << "{";   // its record being replaced right now
  std::ofstream(history() / "9.wav") << "orphan";
  std::ofstream(history() / "5.json.tmp") << "{";
  std::ofstream(history() / "6.json.del") << "{}";
  std::ofstream(history() / "6.wav.del") << "w";
  std::ofstream(history() / "7.json") << "not a record";
  std::ofstream(history() / "7.wav") << "its recording";
  std::ofstream(history() / ".wav") << "no extension";
  std::ofstream(history() / "notes.txt") << "x";
  show_as_last_text("2", "two");
  shared->pending_delete.set(PendingDelete{"6", "six"});
  shared->recovered.set({Entry{"1", 100, 0.1, EntryStatus::Interrupted, std::nullopt, std::nullopt}});

  EXPECT_EQ(ok("history_delete_all"), 3);
  EXPECT_EQ(files(), (std::set<std::string>{"3.json", "3.wav", "3.json.tmp", "7.json", ".wav", "notes.txt"}));
  EXPECT_EQ(shared->last_text.get(), std::nullopt);
  EXPECT_EQ(shared->last_entry_id.get(), std::nullopt);
  EXPECT_FALSE(shared->pending_delete.get());
  EXPECT_TRUE(shared->recovered.get().empty());
  EXPECT_TRUE(log_has("talvex: history: deleted all (3)"));
  EXPECT_EQ(history_events(), 1u);

  // With no dictation running, a record left in the recording state is just another entry.
  shared->phase.set(Phase::Ready);
  EXPECT_EQ(ok("history_delete_all"), 1);
  EXPECT_EQ(files(), (std::set<std::string>{"7.json", ".wav", "notes.txt"}));
}

// Dictations start while the page deletes everything; at a start the phase is still ready, so
// nothing is spared. Each start still writes its record, and what the deletes leave is whole
// entries: a record with its recording, never one without the other.
TEST_F(HistoryCommands, DeleteAllBesideStartingDictationsLeavesNoEntryHalf) {
  constexpr int kStarts = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> failed_starts{0};
  std::thread dictation([&] {
    for (int i = 0; i < kStarts; ++i) {
      auto files = create_recording_files(history());
      if (!files) {
        ++failed_starts;
        continue;
      }
      close_wav_writer(files->wav);
    }
    done = true;
  });
  int sweeps = 0;
  while (!done) {
    ok("history_delete_all");
    ++sweeps;
  }
  dictation.join();
  EXPECT_EQ(failed_starts, 0) << "of " << kStarts << " starts, beside " << sweeps << " deletes of everything";
  std::set<std::string> records, recordings;
  for (const auto& name : files()) {
    const std::string id = name.substr(0, name.find('.'));
    if (name == id + ".json") records.insert(id);
    else if (name == id + ".wav") recordings.insert(id);
    else ADD_FAILURE() << "left behind: " << name;
  }
  EXPECT_EQ(records, recordings);
}

TEST_F(HistoryCommands, EmptyOrMissingFolder) {
  EXPECT_EQ(ok("history_list"), Json::array());
  fs::remove_all(history());
  show_as_last_text("1", "one");
  shared->recovered.set({Entry{"1", 100, 0.1, EntryStatus::Interrupted, std::nullopt, std::nullopt}});
  EXPECT_EQ(ok("history_list"), Json::array());
  EXPECT_EQ(ok("history_delete_all"), 0);
  EXPECT_EQ(shared->last_text.get(), std::nullopt);
  EXPECT_TRUE(shared->recovered.get().empty());
}

TEST_F(HistoryCommands, ListIsTheNewest200) {
  for (int i = 0; i < 205; ++i) save_history_entry(history(), Entry{std::to_string(1000 + i), 5000 + i / 2, 1.0,
                                                                    EntryStatus::Ok, "t", std::nullopt});
  Json list = ok("history_list");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["id"], "1204");  // started_at 5102, alone
  EXPECT_EQ(list[1]["id"], "1203");  // started_at 5101, the larger id first
  EXPECT_EQ(list[2]["id"], "1202");
  EXPECT_EQ(list[199]["id"], "1005");
  EXPECT_EQ(list[0].dump(), entry_to_json(*load_history_entry(history(), "1204")).dump());
}

TEST_F(HistoryCommands, ListSkipsUnreadableRecordsAmongTheNewest) {
  // Ids as dictations get them; every third of the newest 30 records cannot be read.
  for (int i = 0; i < 230; ++i) {
    const std::int64_t ms = 1'700'000'000'000 + std::int64_t{i} * 700;
    const std::string id = std::to_string(ms);
    if (i >= 200 && i % 3 == 0) {
      std::ofstream(history() / (id + ".json")) << "{\"id\":\"" << id << "\",\"started_at\":";
      continue;
    }
    save_history_entry(history(), Entry{id, ms / 1000, 1.0, EntryStatus::Ok, "t", std::nullopt});
  }
  Json list = ok("history_list");
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["id"], "1700000160300");   // i = 229
  EXPECT_EQ(list[1]["id"], "1700000158900");   // i = 227; 228 is unreadable
  EXPECT_EQ(list[199]["id"], "1700000014000");  // i = 20: 200 readable ones reach back this far
  for (const auto& e : list) EXPECT_NE(e["started_at"], nullptr);
}

TEST_F(HistoryCommands, CopyNeedsAText) {
  add("1", 100, std::nullopt);
  add("2", 200, "");
  add("3", 300, "три");
  EXPECT_EQ(rejection("history_copy", R"({"id":"1"})"), "no text");
  EXPECT_EQ(rejection("history_copy", R"({"id":"404"})"), "no text");
  EXPECT_TRUE(ok("history_copy", R"({"id":"2"})").is_null());
  EXPECT_TRUE(ok("history_copy", R"({"id":"3"})").is_null());
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"copy ", "copy три"}));
  desktop->copy = [](const std::string&) -> Result<void> { return fail("cannot open display"); };
  EXPECT_EQ(rejection("history_copy", R"({"id":"3"})"), "cannot open display");
  EXPECT_TRUE(app.events_named("history").empty());
}

TEST_F(HistoryCommands, PlaySendsTheRecordingToTheSoundThread) {
  add("1", 100, "t", EntryStatus::Failed, 3200);
  EXPECT_TRUE(ok("history_play", R"({"id":"1"})").is_null());
  auto req = sound_rx->try_recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->rate, 16000u);
  ASSERT_EQ(req->samples->size(), 3200u);
  EXPECT_NEAR((*req->samples)[0], 0.25f, 1e-3);

  fs::remove(history() / "1.wav");
  const std::string why = rejection("history_play", R"({"id":"1"})");
  EXPECT_NE(why, "");
  EXPECT_NE(why.find(": "), std::string::npos) << why;  // the failure with its causes
  EXPECT_FALSE(sound_rx->try_recv());
}

TEST_F(HistoryCommands, RetryRejectsUntilRecognitionOfSavedDictationsIsThere) {
  add("1", 100);
  const std::vector<Entry> recovered{Entry{"1", 100, 0.1, EntryStatus::Interrupted, std::nullopt, std::nullopt}};
  shared->recovered.set(recovered);
  EXPECT_EQ(rejection("history_retry", R"({"id":"1"})"), "recognising a saved dictation again is not available yet");
  EXPECT_EQ(shared->recovered.get(), recovered);
}

class HistoryRetry : public HistoryCommands {
 protected:
  CommandServices make_services() override {
    CommandServices s;
    s.recognise_again = [this](AppHandle&, std::shared_ptr<Shared>, Entry e, std::vector<float> samples) {
      std::lock_guard lock(mu);
      retried.emplace_back(e.id, samples.size());
    };
    return s;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> retried;
};

TEST_F(HistoryRetry, StartsTheWorkerAndForgetsTheRecoveredEntry) {
  add("1", 100, std::nullopt, EntryStatus::Interrupted, 4800);
  add("2", 200, std::nullopt, EntryStatus::Interrupted);
  const std::vector<Entry> recovered{Entry{"2", 200, 0.1, EntryStatus::Interrupted, std::nullopt, std::nullopt},
                                     Entry{"1", 100, 0.3, EntryStatus::Interrupted, std::nullopt, std::nullopt}};
  shared->recovered.set(recovered);

  // No recording: the audio failure, and nothing changes.
  fs::remove(history() / "2.wav");
  EXPECT_NE(rejection("history_retry", R"({"id":"2"})"), "");
  EXPECT_EQ(shared->recovered.get(), recovered);

  // A worker the system refuses: a short rejection, a log line, the list as it was.
  workers.refuse = true;
  EXPECT_EQ(rejection("history_retry", R"({"id":"1"})"), "could not start a worker thread");
  EXPECT_EQ(shared->recovered.get(), recovered);
  EXPECT_TRUE(log_has("talvex: history retry: failed to spawn thread"));

  workers.refuse = false;
  EXPECT_TRUE(ok("history_retry", R"({"id":"1"})").is_null());
  workers.join_all();
  std::lock_guard lock(mu);
  EXPECT_EQ(retried, (std::vector<std::pair<std::string, std::size_t>>{{"1", 4800}}));
  ASSERT_EQ(shared->recovered.get().size(), 1u);
  EXPECT_EQ(shared->recovered.get()[0].id, "2");
}

TEST_F(HistoryCommands, ADeleteWhosePurgeCannotStartChangesNothing) {
  add("100", 1000, "hello");
  show_as_last_text("100", "hello");
  workers.refuse = true;
  EXPECT_EQ(rejection("history_delete", R"({"id":"100"})"), "could not start a worker thread");
  EXPECT_EQ(files(), (std::set<std::string>{"100.json", "100.wav"}));
  EXPECT_EQ(shared->last_text.get(), "hello");
  EXPECT_TRUE(log_has("talvex: history purge: failed to spawn thread"));
}

}  // namespace
}  // namespace talvex::test

namespace talvex::test {
namespace {

// The subsystems' real functions behind the table.
class ProductionServices : public HistoryCommands {
 protected:
  CommandServices make_services() override { return production_command_services(); }
};

TEST_F(ProductionServices, RetryWithNothingToRecogniseWithFailsTheEntry) {
  shared->settings.with([](Settings& s) { s.ui_lang = UiLang::En; });
  add("1", 100, std::nullopt, EntryStatus::Interrupted, 3200);
  shared->recovered.set({*load_history_entry(history(), "1")});
  EXPECT_TRUE(ok("history_retry", R"({"id":"1"})").is_null());
  EXPECT_TRUE(shared->recovered.get().empty());
  workers.join_all();
  auto e = load_history_entry(history(), "1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, EntryStatus::Failed);
  EXPECT_EQ(e->error, ui_text(UiLang::En, "cloud_offline_no_model"));
  auto events = app.events_named("history");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, "\"1\"");
  EXPECT_EQ(shared->last_text.get(), std::nullopt);  // a retry changes the entry only
}

// The local engine as a retry finds it, held at the gate until the test opens it: the test decides
// what happens to the entry while it is being recognised again.
class GatedRecognizer final : public Recognizer {
 public:
  Result<std::string> transcribe(std::span<const float>) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return std::string("recognised again");
  }
  std::string_view engine_id() const override { return "gated"; }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class RetryWhileDeleting : public ProductionServices {
 protected:
  void SetUp() override {
    ProductionServices::SetUp();
    shared->set_recognizer(engine);
  }
  void TearDown() override {
    engine->open();  // a failed expectation must not leave a retry waiting for ever
    ProductionServices::TearDown();
  }
  // Starts "recognise again" on each id (workers 0, 1, ...) and waits until all of them are
  // recognising.
  void retry_and_hold(const std::vector<std::string>& ids) {
    for (const auto& id : ids) ok("history_retry", Json{{"id", id}}.dump());
    ASSERT_TRUE(wait_until([&] { return engine->entered() >= static_cast<int>(ids.size()); }, std::chrono::seconds(60)));
  }
  // Lets the retries end, and waits for their workers.
  void finish_retries(int count) {
    engine->open();
    for (int i = 0; i < count; ++i) workers.join(i);
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& e : ok("history_list")) ids.push_back(e["id"].get<std::string>());
    return ids;
  }
  bool history_event_for(const std::string& id) {
    for (const auto& e : app.events_named("history"))
      if (e.payload == Json(id).dump()) return true;
    return false;
  }

  std::shared_ptr<GatedRecognizer> engine = std::make_shared<GatedRecognizer>();
};

// Two interrupted dictations recognised again; one is deleted while its recognition runs. Its result
// comes too late: the entry stays deleted and is purged, the other one takes its result.
TEST_F(RetryWhileDeleting, AnEntryDeletedMeanwhileStaysDeleted) {
  add("100", 1000, std::nullopt, EntryStatus::Interrupted, 3200);
  add("200", 2000, std::nullopt, EntryStatus::Interrupted, 3200);
  retry_and_hold({"100", "200"});
  ok("history_delete", R"({"id":"100"})");  // worker 2: its purge
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"200"});

  finish_retries(2);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json.del", "100.wav.del", "200.json", "200.wav"}));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"200"});
  EXPECT_TRUE(log_has("talvex: history: 100 was deleted meanwhile, new recognition dropped"));
  EXPECT_TRUE(history_event_for("100")) << "the page stops showing it as being recognised";
  auto other = load_history_entry(history(), "200");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, EntryStatus::Ok);
  EXPECT_EQ(other->text, "recognised again");

  purge(2);
  EXPECT_EQ(files(), (std::set<std::string>{"200.json", "200.wav"}));
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), false);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"200"});
}

// Undone before the recognition ends, the entry is whole again: it takes the new result like any
// entry. Undone only after it ended, it comes back as it was before the retry.
TEST_F(RetryWhileDeleting, AnUndoDecidesByWhenItComes) {
  add("100", 1000, std::nullopt, EntryStatus::Interrupted, 3200);
  add("200", 2000, std::nullopt, EntryStatus::Interrupted, 3200);
  retry_and_hold({"100", "200"});
  ok("history_delete", R"({"id":"100"})");  // worker 2
  EXPECT_EQ(ok("history_undo", R"({"id":"100"})"), true);
  ok("history_delete", R"({"id":"200"})");  // worker 3

  finish_retries(2);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"100"}) << "the entry still deleted did not come back";
  EXPECT_EQ(files(), (std::set<std::string>{"100.json", "100.wav", "200.json.del", "200.wav.del"}));
  auto undone_in_time = load_history_entry(history(), "100");
  ASSERT_TRUE(undone_in_time);
  EXPECT_EQ(undone_in_time->status, EntryStatus::Ok);
  EXPECT_EQ(undone_in_time->text, "recognised again");
  EXPECT_EQ(undone_in_time->started_at, 1000);

  EXPECT_EQ(ok("history_undo", R"({"id":"200"})"), true);
  auto undone_late = load_history_entry(history(), "200");
  ASSERT_TRUE(undone_late);
  EXPECT_EQ(undone_late->status, EntryStatus::Interrupted);
  EXPECT_EQ(undone_late->text, std::nullopt);
  EXPECT_EQ(files(), (std::set<std::string>{"100.json", "100.wav", "200.json", "200.wav"}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"200", "100"}));
}

TEST_F(RetryWhileDeleting, DeleteAllDuringARetryLeavesNothing) {
  add("100", 1000, std::nullopt, EntryStatus::Interrupted, 3200);
  add("200", 2000, "kept text", EntryStatus::Ok, 3200);
  retry_and_hold({"100"});
  EXPECT_EQ(ok("history_delete_all"), 2);
  finish_retries(1);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(ok("history_list"), Json::array());
  EXPECT_TRUE(log_has("talvex: history: 100 was deleted meanwhile, new recognition dropped"));
}

// The program is quit while a saved dictation is recognised again: the exit waits for it as for a
// dictation being finished, then tries what it could not save, naming it when it still cannot be
// written. No recognition starts once the exit has begun.
TEST_F(RetryWhileDeleting, TheExitWaitsForARecognitionUnderWay) {
  add("100", 1000, std::nullopt, EntryStatus::Interrupted, 3200);
  add("200", 2000, std::nullopt, EntryStatus::Interrupted, 3200);
  retry_and_hold({"100"});
  fs::create_directory(history() / "100.json.tmp");  // its new record cannot be saved

  test::LogProbe log;
  std::atomic<bool> exited{false};
  std::thread exit([&] {
    tidy_up_at_exit(*shared);
    exited = true;
  });
  ASSERT_TRUE(wait_until([&] { return !dictation::DictationGate::Pass(&shared->dictation_gate); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(rejection("history_retry", R"({"id":"200"})"), "the application is quitting");
  // An exit that does not wait for the recognition ends at once; give it the chance.
  const bool exited_while_recognising = wait_until([&] { return exited.load(); }, std::chrono::milliseconds(500));
  engine->open();
  exit.join();
  workers.join_all();
  EXPECT_FALSE(exited_while_recognising) << "the exit did not wait for the recognition";
  EXPECT_EQ(engine->entered(), 1) << "a recognition started after the exit began";
  EXPECT_EQ(workers.started(), 1u);

  const auto lines = applog_snapshot();
  const auto line_of = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  const std::string why = "cannot create " + (history() / "100.json.tmp").string() + ": Is a directory";
  const auto kept = line_of("talvex: history: 100 not saved, kept to write later: " + why);
  const auto at_exit = line_of("talvex: history: 100 not written at exit: " + why);
  ASSERT_NE(kept, lines.end());
  ASSERT_NE(at_exit, lines.end()) << "the exit tried the record the recognition kept";
  EXPECT_LT(kept, at_exit);
  EXPECT_FALSE(log.has(kLogExitDictationUnderWay));
}

// A recognition still under way when the exit stops waiting: a save of it that fails afterwards
// has no later chance, and says so as the exit does for the records it could not write.
TEST_F(RetryWhileDeleting, ARecognitionThatOutlivesTheExitSaysWhatItCouldNotSave) {
  add("100", 1000, std::nullopt, EntryStatus::Interrupted, 3200);
  retry_and_hold({"100"});
  fs::create_directory(history() / "100.json.tmp");
  test::LogProbe log;
  tidy_up_at_exit(*shared, std::chrono::milliseconds(0));
  EXPECT_TRUE(log.has(kLogExitDictationUnderWay));
  finish_retries(1);
  const std::string why = "cannot create " + (history() / "100.json.tmp").string() + ": Is a directory";
  EXPECT_TRUE(log.has("talvex: history: 100 not written at exit: " + why));
  EXPECT_FALSE(log.has("talvex: history: 100 not saved, kept to write later: " + why));
}

TEST_F(ProductionServices, ProblemFormChecksTheAddressBeforeAnythingIsSent) {
  EXPECT_EQ(rejection("problem_send", R"({"email":"not an address","text":"tiny"})"), "problem_bad_email");
  EXPECT_EQ(rejection("problem_send", R"({"email":" ann@example.com ","text":"  short  "})"), "problem_short");
  EXPECT_FALSE(shared->problem_sending.load());
  EXPECT_EQ(workers.started(), 0u);
}

}  // namespace
}  // namespace talvex::test
