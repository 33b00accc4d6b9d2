/*
 * Runs load_model on small model directories and checks what a caller can see of it: phases,
 * status changes, published recognizers, error tags, log lines and the files left on disk.
 * LoadRecord turns the loader's hooks into a record, so a test sets its inputs, makes the call,
 * then compares the record and the directory. Two files carry state from one load to the next:
 * verified.json lists files already checked, and loading.guard stands while a load is inside the
 * library. Tests that need a fresh process, or one that may die, run the load in a child program.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/recognition/model_loader.h"
#include "core/model/model_files.h"
#include "core/runtime/fs.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
namespace fs = std::filesystem;

namespace {

// Everything a load did to the application state, in order.
struct LoadRecord {
  std::mutex mu;
  std::vector<Phase> phases;
  std::vector<ModelStatusChange> changes;
  std::vector<std::shared_ptr<Recognizer>> published;
  std::vector<std::string> errors;
  std::vector<std::string> order;  // which hook ran when
  int windows = 0;
  // This member and the two below are inputs: a test sets them before the load, and the hooks hand
  // them to the loader.
  bool cloud = false;
  unsigned threads = 2;
  std::function<void()> on_threads;  // runs when the loader asks for the thread count

  // The hooks hold this record's address, so it must outlive the load. Those that write take mu,
  // because a load may run on a thread other than the test's, as in SecondLoadJoinsTheRunningOne.
  ModelLoadHooks hooks() {
    ModelLoadHooks h;
    h.set_phase = [this](Phase p) {
      std::lock_guard l(mu);
      phases.push_back(p);
      order.push_back("phase " + std::string(phase_name(p)));
    };
    h.update_model_status = [this](const ModelStatusChange& c) {
      std::lock_guard l(mu);
      changes.push_back(c);
      order.push_back("status");
    };
    // Keeping the shared pointer lets a test transcribe with the recognizer after load_model has
    // returned.
    h.publish = [this](std::shared_ptr<Recognizer> r) {
      std::lock_guard l(mu);
      published.push_back(std::move(r));
      order.push_back("publish");
    };
    // Swapping the callback for null before calling it makes it run once, however often the count
    // is asked for. mu is not held here, so a callback that blocks does not hold up the other
    // hooks.
    h.recognition_threads = [this] {
      if (on_threads) std::exchange(on_threads, nullptr)();
      return threads;
    };
    // Only the load failure text has a placeholder, which the loader fills with the reason.
    // Another key comes back inside its text, so "text of model_damaged" shows which message was
    // asked for.
    h.ui_text = [](std::string_view key) {
      return key == kModelLoadFailedKey ? std::string("Load failed: {error}") : "text of " + std::string(key);
    };
    h.count_error = [this](std::string_view tag) { std::lock_guard l(mu); errors.emplace_back(tag); };
    h.cloud_usable = [this] { return cloud; };
    h.open_main_window = [this] { std::lock_guard l(mu); ++windows; };
    return h;
  }
};

// XOR with a nonzero value changes the byte whatever it was (0x00 becomes 0x5a) and leaves the
// file's size alone, so a size check cannot notice the damage. The offset must lie inside the
// file: past its end the read fails and nothing is written.
void flip_byte(const fs::path& p, std::size_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  // The read moved the position one byte on, and a file stream needs a seek between reading and
  // writing.
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x5a));
}

}  // namespace

TEST(ModelLoader, CompleteModelIsVerifiedLoadedAndPublishedBeforeReady) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  const ModelSpec spec = test::spec_of(dir.path());
  ManualClock clock;
  LoadRecord rec;
  load_model(spec, dir.path(), rec.hooks(), clock);

  // Ready comes last, so whoever sees that phase can already count on a published recognizer and
  // an updated status.
  EXPECT_EQ(rec.order, (std::vector<std::string>{"phase loading", "publish", "status", "phase ready"}));
  ASSERT_EQ(rec.published.size(), 1u);
  EXPECT_EQ(rec.published[0]->transcribe(test::tone(1.0)).value(), test::kTinyPhrase);
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].present, true);
  EXPECT_FALSE(rec.changes[0].error.has_value());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.windows, 0);
  // The test does not advance the manual clock, so both durations in the log are exactly 0.0s.
  EXPECT_TRUE(test::log_has("talvex: model files verified in 0.0s"));
  EXPECT_TRUE(test::log_has("talvex: loading model from " + dir.path().string()));
  EXPECT_TRUE(test::log_has("talvex: model load returned after 0.0s"));
  EXPECT_TRUE(test::log_has("talvex: ready (tiny, 2 threads)"));
  EXPECT_FALSE(fs::exists(dir / "loading.guard"));
  EXPECT_EQ(read_verified(dir.path()).size(), 4u);
}

TEST(ModelLoader, IncompleteModelOnlySetsNoModel) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  // The spec is taken while the directory is whole, so it still names tokens.txt after the
  // removal.
  const ModelSpec spec = test::spec_of(dir.path());
  fs::remove(dir / "tokens.txt");
  const auto loading_lines = test::log_count("talvex: loading model from " + dir.path().string());
  LoadRecord rec;
  load_model(spec, dir.path(), rec.hooks());
  EXPECT_EQ(rec.phases, std::vector<Phase>{Phase::NoModel});
  EXPECT_TRUE(rec.changes.empty());
  EXPECT_TRUE(rec.published.empty());
  EXPECT_EQ(rec.windows, 0);
  // The count is compared with the one taken before the load, which shows that this load added no
  // such line.
  EXPECT_EQ(test::log_count("talvex: loading model from " + dir.path().string()), loading_lines);
  EXPECT_FALSE(fs::exists(dir / "verified.json"));
}

TEST(ModelLoader, DamagedFileIsDeletedAndReportedWithoutCallingTheLibrary) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  const ModelSpec spec = test::spec_of(dir.path());
  flip_byte(dir / "joiner.int8.onnx", 20);
  LoadRecord rec;
  load_model(spec, dir.path(), rec.hooks());

  EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::Loading, Phase::NoModel}));
  ASSERT_EQ(rec.changes.size(), 1u);
  // The damaged file has been deleted, so the model is reported as no longer present, unlike a
  // refusal by the library, which leaves present unset.
  EXPECT_EQ(rec.changes[0].present, false);
  EXPECT_EQ(rec.changes[0].error, "text of model_damaged");
  EXPECT_EQ(rec.errors, std::vector<std::string>{"model:damaged"});
  EXPECT_EQ(rec.windows, 1);
  EXPECT_TRUE(rec.published.empty());
  EXPECT_FALSE(fs::exists(dir / "joiner.int8.onnx"));
  EXPECT_TRUE(test::log_has("talvex: model damaged: joiner.int8.onnx (deleted, download again)"));
}

TEST(ModelLoader, LibraryRefusalSetsTheErrorAndShowsTheWindowUnlessTheCloudCanTakeOver) {
  for (bool cloud : {false, true}) {
    test::TempDir dir;
    test::make_tiny_model(dir.path());
    // The model's files are all there, but the engine's encoder path is not: the library refuses.
    fs::rename(dir / "encoder.int8.onnx", dir / "encoder.bin");
    // The spec lists the encoder under its new name, so verification passes and the failure comes
    // from the library itself.
    ModelSpec spec = test::spec_of_files(dir.path(), {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.bin"});
    LoadRecord rec;
    rec.cloud = cloud;
    load_model(spec, dir.path(), rec.hooks());

    EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::Loading, Phase::NoModel}));
    ASSERT_EQ(rec.changes.size(), 1u);
    EXPECT_FALSE(rec.changes[0].present.has_value()) << "present is left as it was";
    EXPECT_EQ(rec.changes[0].error, "Load failed: sherpa-onnx failed to create the recognizer");
    EXPECT_EQ(rec.errors, std::vector<std::string>{"model:load"});
    // With a usable cloud, recognition can go on without the local model, so the window stays
    // closed; the error is recorded either way.
    EXPECT_EQ(rec.windows, cloud ? 0 : 1);
    // The library returned, even though it refused, so the guard must go. Left behind, it would
    // make the next load hash every file.
    EXPECT_FALSE(fs::exists(dir / "loading.guard"));
    EXPECT_TRUE(test::log_has("talvex: model load failed: sherpa-onnx failed to create the recognizer"));
  }
}

// The program starts without the speech library; the first load opens it.
TEST(ModelLoader, FirstLoadOpensTheSpeechLibrary) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  // A separate process is needed because other tests in this one load models too and may already
  // have mapped the library. The child gets the directory, then name, size and digest for each
  // file.
  std::vector<std::string> argv = {(test::binary_dir() / "tests/model_load_child").string(), dir.path().string()};
  for (const auto& f : test::spec_of(dir.path()).files)
    argv.insert(argv.end(), {f.name, std::to_string(f.size), f.sha256});
  auto child = test::run_process(argv);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out,
            "speech library before the load: absent\nphase loading\npublished\nphase ready\n"
            "speech library after the load: mapped\n");
}

// A library that cannot be opened fails the load like any refusal of the library: the status
// shows why, and nothing crashes.
TEST(ModelLoader, SpeechLibraryThatCannotBeOpenedIsALoadFailure) {
  test::TempDir dir, no_library;
  test::make_tiny_model(dir.path());
  LoadRecord rec;
  ModelLoadHooks hooks = rec.hooks();
  // Only this hook is replaced, so the files verify as usual and the load fails when it looks for
  // the library in an empty directory.
  hooks.speech_library = [&] { return open_speech_library({no_library.path()}); };
  load_model(test::spec_of(dir.path()), dir.path(), hooks);

  const std::string why = "speech library not found in " + no_library.path().string();
  EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::Loading, Phase::NoModel}));
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].error, "Load failed: " + why);
  EXPECT_EQ(rec.errors, std::vector<std::string>{"model:load"});
  EXPECT_EQ(rec.windows, 1);
  EXPECT_TRUE(rec.published.empty());
  EXPECT_FALSE(fs::exists(dir / "loading.guard"));
  EXPECT_TRUE(test::log_has("talvex: model load failed: " + why));
}

TEST(ModelLoader, ThreadsSettingOfZeroStillLoads) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  LoadRecord rec;
  rec.threads = 0;
  load_model(test::spec_of(dir.path()), dir.path(), rec.hooks());
  EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::Loading, Phase::Ready}));
  ASSERT_EQ(rec.published.size(), 1u);
  EXPECT_EQ(rec.published[0]->transcribe(test::tone(1.0)).value(), test::kTinyPhrase);
  // The log shows the setting as given, 0, while the transcription above proves that the engine
  // still works with it.
  EXPECT_TRUE(test::log_has("talvex: ready (tiny, 0 threads)"));
}

// A large encoder that rotted behind an unchanged size and time is trusted by verified.json, and the
// library ends the process on it. The guard it leaves makes the next load hash every file, find
// the damage and stop before the library, instead of crashing again.
TEST(ModelLoader, CrashInsideTheLibraryLeavesTheGuardAndTheNextLoadHashesEverything) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  ModelSpec spec = test::spec_of(dir.path());
  const fs::path enc = dir / "encoder.int8.onnx";
  {
    std::ofstream f(enc, std::ios::binary | std::ios::trunc);
    f << "this is no model";
    // Seeking past the 16 bytes written and adding one makes a file of kRehashSkipMin + 101 bytes,
    // large enough for its hash to be skipped when verified.json vouches for it.
    f.seekp(static_cast<std::streamoff>(kRehashSkipMin + 100));
    f.put('x');
  }
  spec.files[3].size = fs::file_size(enc);
  spec.files[3].sha256 = std::string(64, '0');  // the good digest it once had
  // This must follow the write and the size change, since the record vouches for the file as it is
  // now on disk.
  record_verified(dir.path(), "encoder.int8.onnx");

  std::vector<std::string> argv = {(test::binary_dir() / "tests/model_load_child").string(), dir.path().string()};
  for (const auto& f : spec.files) argv.insert(argv.end(), {f.name, std::to_string(f.size), f.sha256});
  auto child = test::run_process(argv);
  EXPECT_TRUE(child.signal != 0 || child.exit_code != 0) << child.out << child.err;
  EXPECT_NE(child.out.find("phase loading"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("published"), std::string::npos) << child.out;
  EXPECT_NE(child.err.find("talvex: loading model from"), std::string::npos) << child.err;
  // The loading line is there and the returned line is not, which places the end of the process
  // inside the library call.
  EXPECT_EQ(child.err.find("talvex: model load returned"), std::string::npos) << child.err;
  ASSERT_TRUE(fs::exists(dir / "loading.guard"));

  LoadRecord rec;
  // This load runs in the test's own process, so if the guard were ignored the library could take
  // the whole test program down.
  load_model(spec, dir.path(), rec.hooks());
  EXPECT_TRUE(test::log_has("talvex: the previous model load did not return: checking every file"));
  EXPECT_TRUE(test::log_has("talvex: model damaged: encoder.int8.onnx (deleted, download again)"));
  EXPECT_EQ(rec.phases, (std::vector<Phase>{Phase::Loading, Phase::NoModel}));
  EXPECT_EQ(rec.errors, std::vector<std::string>{"model:damaged"});
  EXPECT_FALSE(fs::exists(enc));
  EXPECT_FALSE(fs::exists(dir / "loading.guard"));
}

// A load requested while one runs joins it: one engine, one set of phases.
TEST(ModelLoader, SecondLoadJoinsTheRunningOne) {
  test::TempDir dir;
  test::make_tiny_model(dir.path());
  const ModelSpec spec = test::spec_of(dir.path());
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, guard_seen = false;
  LoadRecord first, second;
  // Holds the first load inside its thread count hook until release is set. The wait gives up mu,
  // so the test can go on and set it.
  first.on_threads = [&] {
    std::unique_lock l(mu);
    inside = true;
    guard_seen = fs::exists(dir / "loading.guard");
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread a([&] { load_model(spec, dir.path(), first.hooks()); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return inside; }));
  }
  std::thread b([&] { load_model(spec, dir.path(), second.hooks()); });
  // The second load must be waiting before the first is released. Otherwise it could start after
  // the first had finished and run a full load of its own.
  EXPECT_TRUE(test::wait_until([] { return model_loads_waiting() == 1; }));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(guard_seen) << "the guard is on disk before the library runs";
  EXPECT_EQ(first.phases, (std::vector<Phase>{Phase::Loading, Phase::Ready}));
  EXPECT_EQ(first.published.size(), 1u);
  // The joined load calls none of its own hooks for phases or publishing; only the first caller's
  // record is filled.
  EXPECT_TRUE(second.phases.empty());
  EXPECT_TRUE(second.published.empty());
  EXPECT_EQ(model_loads_waiting(), 0u);
}
