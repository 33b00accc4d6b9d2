// The live cloud stream of a dictation and the recognition of a saved dictation, against the
// protocol fixture on the loopback interface and the real tiny model.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/cloud/cloud_stream_job.h"
#include "app/cloud/recognise_again.h"
#include "app/dictation/app_dictation_ports.h"
#include "app/recognition/local_worker.h"
#include "app/recognition/local_engine.h"
#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/cloud/stream_messages.h"
#include "core/history/history_store.h"
#include "core/runtime/panic.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<CloudFinal, CloudError>;

// The string is captured by value, so the source can outlive the caller and hands out the same
// token on every call.
TokenSource fixed_token(std::string t = "tok") {
  return [t] { return std::expected<std::string, TokenFailure>(t); };
}

// Flattens either outcome into one string, so a test checks kind and message in a single
// comparison, for example "final:hello there" or "error:busy: stopped".
std::string describe(const Outcome& r) {
  return r ? "final:" + r->text : "error:" + describe_cloud_error(r.error());
}

// A job started the way the dictation starts it, with a handle to feed and read it.
struct LiveJob {
  // Resetting this sender is how a test ends the recording; the job then sees a closed channel
  // once the queued chunks are drained.
  Sender<std::vector<float>> audio;
  dictation::CloudJobHandle handle;
  // Guards partials, which the sink fills from the stream while the test body may be reading it.
  std::mutex partial_mu;
  std::vector<std::string> partials;

  // The sink writes through this, so the object has to stay in place for as long as partials can
  // arrive. The mutex member already rules out copying and moving it.
  LiveJob(const std::string& url, TokenSource token, std::string lang = "en") {
    auto [tx, rx] = make_channel<std::vector<float>>();
    audio = std::move(tx);
    auto sink = std::make_shared<std::function<void(const std::string&)>>([this](const std::string& t) {
      std::lock_guard lock(partial_mu);
      partials.push_back(t);
    });
    handle = start_cloud_stream_job(std::move(rx), std::move(lang), std::move(token), sink, url, CloudLink{});
  }
  // Waits up to 60 s for the job's result. If none comes it returns a network error reading "no
  // outcome", so a stuck job fails the comparison in the test instead of hanging the run.
  Outcome outcome() {
    auto r = handle.result.recv_timeout(60s);
    if (!r) return std::unexpected(CloudError::net("no outcome"));
    return *r;
  }
  // Reads the slot the job shares with the dictation, under its mutex. It is empty unless the job
  // published an error while streaming, which is separate from the final result that outcome()
  // returns.
  std::optional<CloudError> live_error() {
    std::lock_guard lock(*handle.error_mu);
    return *handle.error_slot;
  }
};

// Gives 1,600 equal samples, 0.1 s at 16 kHz, whose level tells which chunk it is: chunk_of(7)
// holds 0.07 throughout. Numbers up to 100 stay within full scale, so no two of them turn into the
// same PCM bytes by clamping.
std::vector<float> chunk_of(int n) { return std::vector<float>(1600, static_cast<float>(n) / 100.0f); }

// Opens a listener only to learn a port that was free, then lets it close on return. Connecting to
// the URL afterwards is refused at once rather than timing out.
std::string unused_port_url() {
  test::RawListener gone([](int) {});
  const std::uint16_t port = gone.port();
  return "ws://127.0.0.1:" + std::to_string(port) + "/v1/stream";  // closed when `gone` goes
}

TEST(CloudStreamJob, ARefusedConnectionEndsAtOnceWhileChunksKeepQueueing) {
  const std::string url = unused_port_url();
  LiveJob job(url, fixed_token());
  for (int i = 0; i < 50; ++i) job.audio.send(chunk_of(i));  // never blocks, before or after the end
  Outcome r = job.outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network) << describe(r);
  // By now the outcome has been delivered, so these sends cover the case where the job no longer
  // reads the channel.
  for (int i = 0; i < 50; ++i) job.audio.send(chunk_of(i));
  // A failure to connect is reported through the result alone; the live slot stays empty.
  EXPECT_FALSE(job.live_error());
}

TEST(CloudStreamJob, AudioRecordedBeforeTheConnectionGoesOutInOrder) {
  test::CloudScript script;
  script.partials = {"hel", "hello"};
  script.final_text = "hello there";
  // Deliberately different from the 2.5 s that is really sent, so the log check below shows that
  // the server's figure is the one logged, rounded from 3.46 to 3.5.
  script.audio_s = 3.46;
  test::CloudFixture cloud(script);
  std::promise<void> token_gate;
  // A shared future can be copied, which lets the lambda holding it be copied as well when it is
  // stored as a token source.
  auto gate = token_gate.get_future().share();
  LiveJob job(cloud.url(), [gate] {
    gate.wait();  // the account server is slow: 2 s of audio pile up meanwhile
    return std::expected<std::string, TokenFailure>("tok");
  }, "ru");
  for (int i = 0; i < 20; ++i) job.audio.send(chunk_of(i));
  // Opens the gate with 20 chunks already queued; the five sent next arrive while the job is
  // connecting or streaming, so both sides of the join are covered.
  token_gate.set_value();
  for (int i = 20; i < 25; ++i) job.audio.send(chunk_of(i));
  job.audio.reset();  // the recording ends
  EXPECT_EQ(describe(job.outcome()), "final:hello there");
  // The fixture must have finished before its records are read, otherwise the last frames might
  // still be missing.
  ASSERT_TRUE(cloud.wait_done());
  auto frames = cloud.frames();
  // One start message, 25 audio frames and one end message make 27.
  ASSERT_EQ(frames.size(), 27u);
  EXPECT_EQ(frames.front(), start_message_json("tok", "ru", kCloudClientId));
  EXPECT_EQ(frames.back(), std::string(kEndMessage));
  auto bins = cloud.binaries();
  ASSERT_EQ(bins.size(), 25u);
  // Each chunk has its own sample level, so a lost, repeated or swapped chunk fails at its index.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(bins[i], pcm16_from_f32(chunk_of(i))) << i;
  {
    std::lock_guard lock(job.partial_mu);
    EXPECT_EQ(job.partials, (std::vector<std::string>{"hel", "hello"}));
  }
  // The timings differ from run to run, so only the fixed beginning and ending of each log line
  // are matched.
  auto lines = applog_snapshot();
  bool connected = false, final_line = false;
  for (const auto& l : lines) {
    connected |= l.find("talvex: cloud connected in ") != std::string::npos && l.ends_with(" ms");
    final_line |= l.find("talvex: cloud final 3.5s audio, ") != std::string::npos && l.ends_with(" ms after release");
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(final_line);
}

TEST(CloudStreamJob, ServerErrorsWhileStreamingArePublishedUnlessTheyInviteTheLocalEngine) {
  struct Case {
    const char* code;
    bool published;
  };
  // Errors about the account's use, in_use and quota, are published during the recording. For busy
  // and server the local engine can take over, so the slot stays empty and only the final result
  // carries the error.
  const Case cases[] = {{"in_use", true}, {"quota", true}, {"busy", false}, {"server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::CloudScript script;
    script.error_on_audio = std::pair<std::string, std::string>(c.code, "stopped");
    test::CloudFixture cloud(script);
    LiveJob job(cloud.url(), fixed_token());
    // Chunks keep coming until the job has seen the error; later ones are dropped.
    std::optional<Outcome> r;
    // Each round sends one chunk and then waits up to 10 ms for the result, which paces the audio
    // and watches for the end together. outcome() would not do here, because no audio would flow
    // while it waits. The round limit keeps a job that never ends from looping forever.
    for (int i = 0; i < 100000 && !r; ++i) {
      // The remainder keeps the level at 0.99 or below however many rounds are needed.
      job.audio.send(chunk_of(i % 100));
      auto got = job.handle.result.recv_timeout(10ms);
      if (got) r = *got;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), std::string("error:") + c.code + ": stopped");
    auto live = job.live_error();
    EXPECT_EQ(live.has_value(), c.published);
    if (live) {
      EXPECT_EQ(*live, CloudError::server(c.code, "stopped"));
    }
    job.audio.reset();
  }
}

TEST(CloudStreamJob, AnAbandonedDictationCancelsWithoutAnEnd) {
  test::CloudFixture cloud({});
  LiveJob job(cloud.url(), fixed_token());
  job.audio.send(chunk_of(1));
  // Two frames mean that the start message and the chunk have both arrived, so the cancel hits a
  // running stream and not one that is still connecting.
  ASSERT_TRUE(test::wait_until([&] { return cloud.frames().size() >= 2; }, 30s));
  // The flag has to be set before the audio channel closes. A channel that closes without it means
  // a finished recording, and the job would send the end message and ask for a final text.
  job.handle.stop->store(true);
  job.audio.reset();
  EXPECT_EQ(describe(job.outcome()), "error:network: cancelled");
  ASSERT_TRUE(cloud.wait_done());
  auto frames = cloud.frames();
  EXPECT_EQ(frames.back(), std::string(kCancelMessage));
  EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string(kEndMessage)), 0);
}

TEST(CloudStreamJob, TokenFailuresNeverReachTheCloud) {
  struct Case {
    TokenFailure failure;
    std::string want;
  };
  // Both "auth" and "revoked" become an auth error, while "network" stays a network error. A
  // failure without a message is described by its code and status, so "auth" with 401 reads "auth
  // (401)".
  const Case cases[] = {
      {{"auth", "", 401}, "error:auth: auth (401)"},
      {{"revoked", "Session ended", 401}, "error:auth: Session ended"},
      {{"network", "could not connect to the account server", 0}, "error:network: could not connect to the account server"},
      {{"network", "", 0}, "error:network: network (0)"},
  };
  // One fixture serves all the cases, so the zero connections checked at the end cover every one
  // of them.
  test::CloudFixture cloud({});
  for (const auto& c : cases) {
    LiveJob job(cloud.url(), [f = c.failure] { return std::expected<std::string, TokenFailure>(std::unexpected(f)); });
    job.audio.send(chunk_of(1));
    EXPECT_EQ(describe(job.outcome()), c.want);
    EXPECT_FALSE(job.live_error());
  }
  EXPECT_EQ(cloud.connections(), 0);
}

// Whatever the job's parts throw, the dictation gets its outcome now instead of waiting out its
// time limit for one that never comes.
TEST(CloudStreamJob, AnythingThrownBecomesTheOutcome) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string want;
  };
  // A standard exception gives its what() text and a thrown string gives itself. Any other value
  // has no text to show, so the fixed kNonStringPayload stands in for it.
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("token store broke"); }, "error:network: token store broke"},
      {"text", [] { throw std::string("odd failure"); }, "error:network: odd failure"},
      {"plain value", [] { throw 42; }, std::string("error:network: ") + kNonStringPayload},
  };
  // Static storage lets the hook count without capturing anything. It is set back to zero below
  // because the test may run more than once in the same process.
  static std::atomic<int> reported{0};
  reported = 0;
  auto previous = set_panic_hook([](const PanicInfo&) { ++reported; });
  test::CloudFixture cloud({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveJob job(cloud.url(), [raise = c.raise]() -> std::expected<std::string, TokenFailure> {
      raise();
      return "tok";
    });
    job.audio.send(chunk_of(1));
    EXPECT_EQ(describe(job.outcome()), c.want);
  }
  // A throw that is no standard exception is still reported as the thread's failure.
  EXPECT_TRUE(test::wait_until([] { return reported == 2; })) << reported;
  // The hook is global to the process, so it is put back for the tests that follow. The checks
  // before this line are EXPECT ones, which means a failed check still gets here.
  set_panic_hook(previous);
  EXPECT_EQ(cloud.connections(), 0);
}

// Recognition of a saved dictation: cloud usable × cloud result × local model loaded.
class RecogniseAgain : public ::testing::Test {
 protected:
  // Building and loading the model is done once for the suite, and the tests share the engine.
  // Both are static for that reason and are released by hand in TearDownTestSuite.
  static void SetUpTestSuite() {
    model_dir_ = new test::TempDir();
    test::make_tiny_model(model_dir_->path());
    auto engine = create_local_recognizer(test::spec_of(model_dir_->path()), model_dir_->path(), 1);
    ASSERT_TRUE(engine) << engine.error().full();
    engine_ = std::shared_ptr<Recognizer>(std::move(*engine));
  }
  static void TearDownTestSuite() {
    // The engine was loaded from files in the model directory, so it is let go before the
    // directory is deleted.
    engine_.reset();
    delete model_dir_;
  }

  // Builds the state for one combination. The cloud engine is selected in both cases; what makes
  // it usable is a filled account together with me. The model flag decides whether the suite's
  // engine is set as the recognizer.
  std::shared_ptr<Shared> make_shared_state(bool cloud_usable, bool model) {
    Settings s;
    s.engine = Engine::Cloud;
    if (cloud_usable) {
      s.account = AccountSettings{"a@b.c", "refresh", "dev"};
      s.me = Me{"a@b.c", {}, {}, 3};
    }
    SharedInit init;
    init.reports_dir = dir_ / "reports";
    init.recordings_dir = dir_ / "recordings";
    init.settings = std::move(s);
    std::filesystem::create_directories(dir_ / "recordings");
    auto shared = std::make_shared<Shared>(std::move(init));
    if (model) shared->set_recognizer(engine_);
    return shared;
  }

  static inline test::TempDir* model_dir_ = nullptr;
  static inline std::shared_ptr<Recognizer> engine_;
  // Belongs to one test, not to one call of make_shared_state, so states built in a loop share the
  // same recordings directory.
  test::TempDir dir_;
};

TEST_F(RecogniseAgain, EachPathEndsAsASavedEntry) {
  using Err = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    bool usable;
    enum { Text, Refused, ServerError, NoToken } cloud;
    Err error;
    bool model;
    const char* status;
    const char* text;   // the entry's text after the run
    const char* error_text;
    const char* counted;  // the error kind counted, "" for none
  };
  // Network, busy and server errors fall back to the local model when it is loaded. A quota error
  // or a missing token ends the run as failed even with a model. A failed run keeps the old text,
  // and a server message that only repeats the code is replaced by a general sentence. Token
  // failures and an unusable cloud count no error.
  const Case cases[] = {
      {"cloud text", true, Case::Text, {}, true, "ok", "cloud words,the end", nullptr, ""},
      {"cloud unreachable, local model", true, Case::Refused, {}, true, "ok", "hello world", nullptr, "cloud:network"},
      {"cloud busy, local model", true, Case::ServerError, Err({"busy", "later"}), true, "ok", "hello world", nullptr, "cloud:busy"},
      {"cloud server error, local model", true, Case::ServerError, Err({"server", ""}), true, "ok", "hello world", nullptr, "cloud:server"},
      {"cloud quota with a message", true, Case::ServerError, Err({"quota", "Monthly limit reached"}), true, "failed", "old text",
       "Monthly limit reached", "cloud:quota"},
      {"cloud quota repeating its code", true, Case::ServerError, Err({"quota", "quota"}), true, "failed", "old text",
       "Cloud recognition failed.", "cloud:quota"},
      {"cloud unreachable, no model", true, Case::Refused, {}, false, "failed", "old text", "Cloud recognition failed.", "cloud:network"},
      {"no token, even with a model", true, Case::NoToken, {}, true, "failed", "old text", "auth (401)", ""},
      {"cloud not usable, local model", false, Case::Text, {}, true, "ok", "hello world", nullptr, ""},
      {"cloud not usable, no model", false, Case::Text, {}, false, "failed", "old text",
       "No connection to the cloud, and the offline model is not downloaded.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CloudScript script;
    script.final_text = "cloud words ,the end";  // post-processing tidies the spacing
    // Without an error the fixture answers the end of the audio with the final text; with one it
    // sends the error instead, after all the audio has been received.
    script.error_at_end = c.error;
    test::CloudFixture cloud(script);
    const std::string refused = unused_port_url();
    auto shared = make_shared_state(c.usable, c.model);
    test::RecordingAppHandle app;
    // Starts as failed with both a text and an error, so a success has to replace one and clear
    // the other, while a failure has to leave the text alone. Saving it under the same id also
    // wipes the result of the previous case.
    Entry entry{"1700000000123", 1700000000, 2.56, EntryStatus::Failed, "old text", "old error"};
    save_history_entry(shared->recordings_dir, entry);
    RetryCloud rc{fixed_token(), c.cloud == Case::Refused ? refused : cloud.url(), CloudLink{}};
    if (c.cloud == Case::NoToken)
      rc.token = [] { return std::expected<std::string, TokenFailure>(std::unexpected(TokenFailure{"auth", "", 401})); };
    recognise_again(app, shared, entry, test::tone(2.56), rc);

    auto saved = load_history_entry(shared->recordings_dir, entry.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(entry_status_name(saved->status), c.status);
    EXPECT_EQ(saved->text, std::optional<std::string>(c.text));
    // A null error_text in the table means the stored error must be gone, not merely empty.
    EXPECT_EQ(saved->error, c.error_text ? std::optional<std::string>(c.error_text) : std::nullopt);
    EXPECT_EQ(saved->started_at, entry.started_at);
    EXPECT_EQ(saved->duration_s, entry.duration_s);
    std::map<std::string, std::uint64_t> want_counts;
    if (*c.counted) want_counts[error_kind(c.counted)] = 1;  // kinds outside the fixed list count as "other"
    EXPECT_EQ(shared->error_counts.snapshot(), want_counts);
    auto events = app.events_named("history");
    // One event per run, whichever path it took, with the entry's id as a JSON string, hence the
    // quotes inside the payload.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "\"1700000000123\"");
    if (c.cloud != Case::Refused && c.usable && c.cloud != Case::NoToken) {
      // 2.56 s at 16 kHz is 40,960 samples, or 12.8 chunks, so the thirteenth carries the
      // remaining 2,560.
      EXPECT_EQ(cloud.binaries().size(), 13u);  // 2.56 s in chunks of 3,200 samples
    } else {
      // Covers the refused address, the missing token and the unusable cloud: in none of them may
      // the fixture see a connection.
      EXPECT_EQ(cloud.connections(), 0);
    }
  }
  EXPECT_TRUE(test::log_has("talvex: history: recognising 1700000000123 again (2.6s)"));
}

// One recording with a pause long enough to cut it reads the same whether it was recognised while
// spoken, as a whole after the cloud failed, or again from the history, with or without the cloud.
TEST_F(RecogniseAgain, ARecordingReadsTheSameLiveAfterACloudFailureAndAgain) {
  std::vector<float> rec = test::tone(7.0);
  // Appends 2 s of silence after the 7 s tone. With the 2 s tone that follows, the recording is 11
  // s long, the duration given to the entry below.
  rec.resize(rec.size() + 16000 * 2, 0.0f);
  const std::vector<float> more = test::tone(2.0);
  rec.insert(rec.end(), more.begin(), more.end());

  auto [tx, rx] = make_channel<SampleChunk>();
  LocalWorker worker = spawn_local_worker(engine_, std::move(rx));
  // Feeds the recording in the worker's own chunk size; the last chunk is cut at the end of the
  // samples.
  for (std::size_t i = 0; i < rec.size(); i += kLocalChunkSamples)
    tx.send(SampleChunk(rec.begin() + static_cast<std::ptrdiff_t>(i),
                        rec.begin() + static_cast<std::ptrdiff_t>(std::min(rec.size(), i + kLocalChunkSamples))));
  // Closing the channel tells the worker that no more audio is coming. It must happen before the
  // join, which would otherwise wait for a worker still waiting for chunks.
  tx.reset();
  auto live = join_local_worker(std::move(worker));
  ASSERT_TRUE(live) << live.error().full();
  EXPECT_EQ(*live, "hello world hello world") << "one phrase per spoken stretch";

  test::RecordingAppHandle app;
  // The local path of the dictation gets the whole recording in one call, so it has to find the
  // pause by itself to give the same two phrases.
  AppDictationPorts ports(app, make_shared_state(false, true), Recorder{}, DictationDesktop{});
  auto fallback = ports.transcribe_local(rec);
  ASSERT_TRUE(fallback) << fallback.error().full();
  EXPECT_EQ(*fallback, *live);

  // With false the cloud is skipped; with true it is tried first at a port that refuses, and the
  // local model takes over. Both must give the text of the live run.
  for (bool usable : {false, true}) {
    SCOPED_TRACE(usable ? "cloud unreachable" : "cloud not usable");
    auto shared = make_shared_state(usable, true);
    Entry entry{"1700000000321", 1700000000, 11.0, EntryStatus::Failed, std::nullopt, "old error"};
    save_history_entry(shared->recordings_dir, entry);
    recognise_again(app, shared, entry, rec, RetryCloud{fixed_token(), unused_port_url(), CloudLink{}});
    auto saved = load_history_entry(shared->recordings_dir, entry.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, EntryStatus::Ok);
    EXPECT_EQ(saved->text, std::optional<std::string>(*live));
  }
}

// An engine that fails by throwing still ends as a saved, failed entry with the event.
TEST_F(RecogniseAgain, AThrowingEngineEndsAsAFailedEntry) {
  // Throws where a recognizer would normally return its error in the Result, so the failure
  // reaches recognise_again as an exception.
  struct Throwing final : Recognizer {
    Result<std::string> transcribe(std::span<const float>) override { throw std::runtime_error("decoder blew up"); }
    std::string_view engine_id() const override { return "throwing"; }
  };
  // With the cloud unusable the run goes straight to the local engine, so the address passed below
  // is not contacted.
  auto shared = make_shared_state(false, false);
  shared->set_recognizer(std::make_shared<Throwing>());
  test::RecordingAppHandle app;
  // Starts as a good entry: the failed run must change the status and set the error to the
  // exception's text, yet keep the words already stored.
  Entry entry{"1700000000999", 1700000000, 1.0, EntryStatus::Ok, "kept", std::nullopt};
  save_history_entry(shared->recordings_dir, entry);
  recognise_again(app, shared, entry, test::tone(1.0), RetryCloud{fixed_token(), "ws://127.0.0.1:1/v1/stream", CloudLink{}});
  auto saved = load_history_entry(shared->recordings_dir, entry.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, EntryStatus::Failed);
  EXPECT_EQ(saved->text, std::optional<std::string>("kept"));
  EXPECT_EQ(saved->error, std::optional<std::string>("decoder blew up"));
  EXPECT_EQ(app.events_named("history").size(), 1u);
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// A sink works only for the dictation it was made for. Clearing the partial text cuts off sinks
// handed out earlier, and one made afterwards works again, so a slow stream cannot write into the
// state of a later dictation.
TEST(CloudPartialText, ALateTextOfAnEndedDictationNeverReachesThePage) {
  test::TempDir dir;
  SharedInit init;
  init.reports_dir = dir / "reports";
  init.recordings_dir = dir / "recordings";
  auto shared = std::make_shared<Shared>(std::move(init));
  test::RecordingAppHandle app;
  PartialSink sink = partial_sink_for_dictation(app, shared);
  (*sink)("hello wor");
  auto events = app.events_named("status");
  // The first partial is sent to the page as a status event. This count is the baseline for the
  // late one, which must add no event and leave the stored text empty.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find("\"partial\":\"hello wor\""), std::string::npos) << events[0].payload;

  clear_partial_text(*shared);  // the dictation ends
  (*sink)("hello world");       // its stream's last partial arrives late
  EXPECT_EQ(app.events_named("status").size(), 1u);
  EXPECT_FALSE(shared->partial.get().text);

  // The next dictation's stream shows its own.
  PartialSink next = partial_sink_for_dictation(app, shared);
  (*next)("again");
  EXPECT_EQ(shared->partial.get().text, std::optional<std::string>("again"));
}

}  // namespace
}  // namespace talvex
