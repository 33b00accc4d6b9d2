/*
 * Drives the local engine through the real speech library with a tiny generated model, in which a
 * tone gives kTinyPhrase and silence gives empty text. Tests load it through load_tiny, then
 * decode single buffers, decode from several threads, or pass a whole recording to
 * transcribe_local for cutting. Others stop earlier, at the configuration the library prints back
 * or at the file checks that come before the library is opened.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "app/recognition/local_engine.h"
#include "core/recognition/local_frontend.h"
#include "core/runtime/fs.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
namespace fs = std::filesystem;

namespace {

// A failed load is recorded with its full error and gives null, but does not end the test, so
// callers assert the pointer before using it.
std::shared_ptr<LocalEngine> load_tiny(const fs::path& folder, unsigned threads = 1) {
  auto engine = create_local_recognizer(test::spec_of(folder), folder, threads);
  if (!engine) ADD_FAILURE() << engine.error().full();
  return engine ? std::shared_ptr<LocalEngine>(std::move(*engine)) : nullptr;
}

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  // Redirects the descriptor itself, so output that the library writes without going through this
  // program's streams is caught too. The flush first keeps text buffered earlier out of the file.
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Call it exactly once: it flushes what belongs to the capture, puts the saved descriptor back
  // and closes it, then reads the file.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    return read_file(file_).value_or("");
  }

 private:
  fs::path file_;
  int saved_;
};

}  // namespace

TEST(LocalEngine, LoudInputGivesThePhraseAndSilenceNothing) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  auto engine = load_tiny(dir.path());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->engine_id(), "parakeet-local");
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string want;
  };
  // Input shorter than a second, even the 0.05 s tone (800 samples at 16 kHz), must decode like
  // longer input, and an empty buffer must not be an error.
  const std::vector<Case> cases = {
      {"no samples: a second of silence", {}, ""},
      {"silence", std::vector<float>(32000, 0.0f), ""},
      {"loud", test::tone(2.0), test::kTinyPhrase},
      {"loud, one sample short of a second", test::tone(15999.0 / 16000), test::kTinyPhrase},
      {"a few loud samples", test::tone(0.05), test::kTinyPhrase},
  };
  for (const auto& c : cases) {
    auto text = engine->transcribe(c.samples);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().full();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(LocalEngine, FourThreadsDecodeOnOneRecognizerAtOnce) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  auto engine = load_tiny(dir.path(), 2);
  ASSERT_TRUE(engine);
  const auto loud = test::tone(3.0);
  const std::vector<float> quiet(48000, 0.0f);
  // Sized before the threads start, so each thread appends to its own slot and no lock is needed.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // In the same round threads 0 and 2 decode the opposite of what 1 and 3 do, so state
        // leaking between concurrent calls would show up as a wrong text.
        auto r = engine->transcribe((i + t) % 2 ? quiet : loud);
        got[t].push_back(r ? *r : "error: " + r.error().full());
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[t][i], (i + t) % 2 ? "" : test::kTinyPhrase) << t << "/" << i;
}

// The library prints back the configuration it parsed: what it read is what we meant, and a
// threads setting of 0 still gives the engine one thread.
TEST(LocalEngine, LibraryReadsTheConfigurationWeMeant) {
  test::TempDir dir;
  test::make_tiny_model(dir / "m");
  const fs::path m = dir / "m";
  // The library's configuration struct holds plain char pointers, so these strings must outlive
  // the create_recognizer call.
  const std::string enc = (m / "encoder.int8.onnx").string(), dec = (m / "decoder.int8.onnx").string(),
                    joi = (m / "joiner.int8.onnx").string(), tok = (m / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config;
  fill_recognizer_config(config, enc.c_str(), dec.c_str(), joi.c_str(), tok.c_str(), 0);
  // With debug on, the library prints its parsed configuration while it creates the recognizer.
  config.model_config.debug = 1;
  StderrCapture cap(dir / "stderr.txt");
  const SpeechLibrary& lib = *speech_library().value();
  const SherpaOnnxOfflineRecognizer* r = lib.create_recognizer(&config);
  // Finished before the first assertion, whose early return would otherwise leave descriptor 2
  // pointing at the file.
  const std::string printed = cap.finish();
  ASSERT_NE(r, nullptr) << printed;
  lib.destroy_recognizer(r);
  // The comma in num_threads=1, keeps a value such as 10 or 16 from matching; the 0 passed above
  // has to arrive as 1.
  for (const std::string& want :
       {std::string("sampling_rate=16000"), std::string("feature_dim=80"),
        "encoder_filename=\"" + enc + "\"", "decoder_filename=\"" + dec + "\"", "joiner_filename=\"" + joi + "\"",
        "tokens=\"" + tok + "\"", std::string("num_threads=1,"), std::string("provider=\"cpu\""),
        std::string("model_type=\"nemo_transducer\""), std::string("decoding_method=\"greedy_search\""),
        std::string("max_active_paths=4"), std::string("blank_penalty=0"), std::string("hotwords_file=\"\""),
        std::string("lm_config=OfflineLMConfig(model=\"\", scale=1")})
    EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
}

TEST(LocalEngine, MissingOrTruncatedFilesFailBeforeTheLibrary) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  // Taken while the files are whole, so the spec describes the full joiner and not the one cut
  // short below.
  const ModelSpec spec = test::spec_of(dir.path());
  const std::string want = "model files missing in " + dir.path().string();

  // One byte less is enough to fail, so the size has to match exactly.
  fs::resize_file(dir / "joiner.int8.onnx", fs::file_size(dir / "joiner.int8.onnx") - 1);
  // Not even opened: an opener that is called fails the test.
  const SpeechLibraryOpener never = []() -> Result<const SpeechLibrary*> {
    ADD_FAILURE() << "the library was opened";
    return fail("opened");
  };
  auto truncated = create_local_recognizer(spec, dir.path(), 1, never);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message, want);

  fs::remove(dir / "joiner.int8.onnx");
  auto missing = create_local_recognizer(spec, dir.path(), 1, never);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, want);

  // Past the size check, the library's own refusal comes back as one fixed text.
  auto refused = local_recognizer_config(*speech_library().value(), dir / "encoder.int8.onnx", dir / "decoder.int8.onnx",
                                         dir / "joiner.int8.onnx", dir / "tokens.txt", 1);
  // The joiner was removed above, so the library is handed a path with no file behind it and
  // creates nothing.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "sherpa-onnx failed to create the recognizer");
}

// A model folder whose name is not UTF-8 still loads: the library gets the path's own bytes.
TEST(LocalEngine, FolderNameThatIsNotUtf8StillLoads) {
  test::TempDir dir;
  // The literal is split because e is a hex digit: written in one piece, \xfe would run on into
  // the "e" of "el".
  const fs::path odd = dir / "mod\xff\xfe" "el";
  test::make_tiny_model(odd);
  auto engine = load_tiny(odd);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->transcribe(test::tone(1.0)).value(), test::kTinyPhrase);
}

// Segments of a dictation through the real library: one phrase per segment that held speech.
TEST(LocalEngine, WholeRecordingIsRecognisedSegmentBySegment) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  std::shared_ptr<Recognizer> engine = load_tiny(dir.path());
  ASSERT_TRUE(engine);
  std::vector<float> rec = test::tone(7.0);
  // One second of silence between the two tones is the pause that cuts the recording, giving two
  // segments and so the phrase twice.
  rec.resize(rec.size() + 16000, 0.0f);
  auto more = test::tone(2.0);
  rec.insert(rec.end(), more.begin(), more.end());
  EXPECT_EQ(transcribe_local(engine, rec).value(), "hello world hello world");
  EXPECT_EQ(transcribe_local(engine, std::vector<float>(16000 * 5, 0.0f)).value(), "");
}
