/*
 * Tests the path from samples to text with a scripted engine in place of a real one. Audio enters
 * through frontend_feed or a worker's channel, is cut into segments at pauses or at a length
 * limit, and each segment that holds sound goes to the recognizer. frontend_finish or
 * join_local_worker then decodes what is left and returns the joined text. ScriptedRecognizer
 * notes the segment lengths, from which the tests tell where cuts fell and what was dropped.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "app/recognition/local_worker.h"
#include "core/recognition/local_frontend.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/channel.h"
#include "core/runtime/panic.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// Answers each call with the next scripted text (or error) and notes the segment lengths it saw.
class ScriptedRecognizer : public Recognizer {
 public:
  explicit ScriptedRecognizer(std::vector<Result<std::string>> answers = {}) : answers_(std::move(answers)) {}
  Result<std::string> transcribe(std::span<const float> samples) override {
    // In the worker tests this runs on the worker's thread while the test polls lengths(), so the
    // lists are touched under the lock.
    std::lock_guard lock(mu_);
    if (throw_) throw std::runtime_error("engine blew up");
    lengths_.push_back(samples.size());
    thread_ = current_thread_name();
    // Once the script is used up, or if none was given, each call answers "word".
    if (answers_.empty()) return std::string("word");
    auto a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }
  std::string_view engine_id() const override { return "scripted"; }
  std::vector<std::size_t> lengths() {
    std::lock_guard lock(mu_);
    return lengths_;
  }
  // Writes the flag without the lock, so call it before the worker is spawned.
  void set_throw() { throw_ = true; }
  std::string thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  std::mutex mu_;
  std::vector<Result<std::string>> answers_;
  std::vector<std::size_t> lengths_;
  bool throw_ = false;
  std::string thread_;
};

// Noise with a peak near 0.3, loud enough to count as speech; a fixed seed gives the same samples,
// and so the same cuts, on each run.
std::vector<float> speech(double seconds, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (auto& s : out) s = d(rng);
  return out;
}
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000)); }
std::vector<float> cat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void feed_chunked(LocalFrontEnd& fe, const std::vector<float>& s) {
  // A chunk of 1600 samples is 0.1 s and not a whole number of 480-sample frames (3 and a third),
  // so frames straddle chunk borders. The last chunk may be shorter.
  for (std::size_t i = 0; i < s.size(); i += 1600)
    frontend_feed(fe, std::span(s).subspan(i, std::min<std::size_t>(1600, s.size() - i)));
}

}  // namespace

TEST(LocalFrontEnd, JoinsSegmentTexts) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // A segment's final period is dropped when it follows a lower-case letter and the next text
  // starts in lower case. After a digit, a capital, another period or nothing, it stays.
  const std::vector<Case> cases = {
      {{"so we went.", "and then"}, "so we went and then"},
      {{"so we went.", "And then"}, "so we went. And then"},
      {{"wait..", "and"}, "wait.. and"},
      {{".", "and"}, ". and"},
      {{"at 5.", "and"}, "at 5. and"},
      {{"one.", "two."}, "one two."},  // the last text keeps its period
      {{"привет.", "мир"}, "привет мир"},  // lower case beyond ASCII
      {{"ПРИВЕТ.", "мир"}, "ПРИВЕТ. мир"},
      {{" a ", " \u00a0 ", "b\n"}, "a b"},  // white-space-only text dropped, no double space
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_segment_texts(trimmed_texts(c.texts)), c.want) << ::testing::PrintToString(c.texts);
}

TEST(LocalFrontEnd, CleansEngineText) {
  EXPECT_EQ(clean_recognized_text("<unk>hello<unk>  world "), "hello world");
  EXPECT_EQ(clean_recognized_text("  \t"), "");
  // U+2003 is an em space: white space beyond ASCII also becomes a plain space.
  EXPECT_EQ(clean_recognized_text("a\u2003b"), "a b");
}

TEST(LocalFrontEnd, ShortDictationIsDecodedOnceAtFinish) {
  auto rec = std::make_shared<ScriptedRecognizer>(std::vector<Result<std::string>>{std::string(" hello ")});
  LocalFrontEnd fe = local_frontend_new(rec);
  auto s = speech(3.0);
  s.push_back(0.1f);  // a last partial frame belongs to the segment
  feed_chunked(fe, s);
  // Three seconds without a pause give no reason to cut, so nothing is decoded during feeding.
  EXPECT_TRUE(rec->lengths().empty());
  EXPECT_EQ(frontend_finish(std::move(fe)).value(), "hello");
  // 3 s is 48000 samples, exactly 100 frames; with the extra one, the engine must see 48001.
  EXPECT_EQ(rec->lengths(), std::vector<std::size_t>{s.size()});
}

TEST(LocalFrontEnd, LongSpeechIsCutWhileRecordingAndTheRestAtFinish) {
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::vector<Result<std::string>>{std::string("first part."), std::string("second part")});
  LocalFrontEnd fe = local_frontend_new(rec);
  auto s = speech(30.0);
  feed_chunked(fe, s);
  auto during = rec->lengths();
  ASSERT_EQ(during.size(), 1u) << "a forced cut near 25 s";
  // The bounds are in frames of 480 samples: 766 frames are 22.98 s and 833 are 24.99 s, so the
  // cut may fall in a window of about two seconds before the limit.
  EXPECT_GE(during[0], 766u * 480);
  EXPECT_LE(during[0], 833u * 480);
  EXPECT_EQ(frontend_finish(std::move(fe)).value(), "first part second part");
  auto all = rec->lengths();
  ASSERT_EQ(all.size(), 2u);
  // The remainder must start exactly where the cut fell, so both lengths add up to 480000.
  EXPECT_EQ(all[0] + all[1], s.size()) << "no sample lost or decoded twice";
}

TEST(LocalFrontEnd, SilenceNeverReachesTheEngine) {
  auto rec = std::make_shared<ScriptedRecognizer>();
  {
    LocalFrontEnd fe = local_frontend_new(rec);  // nothing sent at all
    EXPECT_EQ(frontend_finish(std::move(fe)).value(), "");
  }
  {
    LocalFrontEnd fe = local_frontend_new(rec);  // never cut, peak below 0.0001
    auto quiet = silence(3.0);
    quiet[100] = 0.00009f;
    feed_chunked(fe, quiet);
    EXPECT_EQ(frontend_finish(std::move(fe)).value(), "");
  }
  {
    // Speech, a pause that cuts, and a quiet tail: the tail is discarded after the cut.
    LocalFrontEnd fe = local_frontend_new(rec);
    feed_chunked(fe, cat(speech(7.0), silence(2.0)));
    EXPECT_EQ(rec->lengths().size(), 1u);
    EXPECT_EQ(frontend_finish(std::move(fe)).value(), "word");
  }
  // The recognizer is shared by all three blocks, so the count of 1 is the 7 s of speech and shows
  // that no quiet part was sent.
  EXPECT_EQ(rec->lengths().size(), 1u);
}

TEST(LocalFrontEnd, FirstErrorWinsOverLaterTexts) {
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::vector<Result<std::string>>{fail("no recognition result"), std::string("later")});
  LocalFrontEnd fe = local_frontend_new(rec);
  // The pause cuts off the first 7 s, whose decoding fails; the 3 s that follow would fetch
  // "later" if they were still decoded.
  feed_chunked(fe, cat(cat(speech(7.0), silence(1.0)), speech(3.0)));
  auto r = frontend_finish(std::move(fe));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no recognition result");
  EXPECT_EQ(rec->lengths().size(), 1u) << "nothing decoded after the error";
}

TEST(LocalFrontEnd, TranscribeLocalMatchesTheLiveResult) {
  // 8 s of speech, a 1 s pause and 4 s of speech have to give two segments here, as they would
  // when fed live; joining then drops the period of "a.".
  auto s = cat(cat(speech(8.0, 3), silence(1.0)), speech(4.0, 4));
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::vector<Result<std::string>>{std::string("a."), std::string("b")});
  EXPECT_EQ(transcribe_local(rec, s).value(), "a b");
  auto lengths = rec->lengths();
  ASSERT_EQ(lengths.size(), 2u);
}

TEST(LocalWorker, ThreadDecodesWhatArrivesAndReturnsTheJoinedText) {
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::vector<Result<std::string>>{std::string("first."), std::string("second")});
  auto [tx, rx] = make_channel<SampleChunk>();
  LocalWorker w = spawn_local_worker(rec, std::move(rx));
  auto s = cat(cat(speech(7.0), silence(1.0)), speech(2.0));
  for (std::size_t i = 0; i < s.size(); i += 1600)
    tx.send(SampleChunk(s.begin() + static_cast<std::ptrdiff_t>(i),
                        s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), i + 1600))));
  // The first segment is recognised while the channel is still open.
  EXPECT_TRUE(test::wait_until([&] { return rec->lengths().size() == 1; }));
  // Closing the channel tells the worker that no more samples come, so it decodes the rest;
  // joining before this would wait for input without end.
  tx.reset();
  EXPECT_EQ(join_local_worker(std::move(w)).value(), "first second");
  EXPECT_EQ(rec->thread(), "talvex-local");
}

TEST(LocalWorker, StopBeforeTheFirstCutDecodesNothing) {
  auto rec = std::make_shared<ScriptedRecognizer>();
  auto [tx, rx] = make_channel<SampleChunk>();
  LocalWorker w = spawn_local_worker(rec, std::move(rx));
  // Set before a single sample is sent, so the outcome does not depend on how the two threads
  // interleave. The audio sent next has a pause that would otherwise cause a cut.
  w.stop->store(true);
  tx.send(speech(9.0));
  tx.send(silence(1.0));
  tx.reset();
  EXPECT_EQ(join_local_worker(std::move(w)).value(), "");
  EXPECT_TRUE(rec->lengths().empty());
}

TEST(LocalWorker, FailureInsideTheThreadIsReportedAsCrash) {
  // An empty hook keeps the expected crash from being reported while the test runs.
  auto previous = set_panic_hook([](const PanicInfo&) {});
  auto rec = std::make_shared<ScriptedRecognizer>();
  rec->set_throw();
  auto [tx, rx] = make_channel<SampleChunk>();
  LocalWorker w = spawn_local_worker(rec, std::move(rx));
  tx.send(speech(2.0));
  tx.reset();
  auto r = join_local_worker(std::move(w));
  // Restored before the assertions, since an early return would leave the empty hook in place for
  // later tests.
  set_panic_hook(previous);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "local recognition crashed");
}
