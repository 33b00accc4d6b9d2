/*
 * Downloads small generated models from local servers and checks three things: the files on disk,
 * the requests each server logged and the progress reported. The fixture holds the model, the
 * target folder, the cancel flag and the progress list, and its run passes them to download_model
 * with three hosts in order of preference. Servers can be healthy, lack a file, refuse, stall,
 * trickle or send wrong bytes, and their logs show which source was asked and from which offset.
 * The first tests check the source list and the error conversions without a download, and the last
 * use small mounted disks for lack of space.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/model/model_download.h"
#include "core/model/model_files.h"
#include "tests/support/model_file_server.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so comparing with expected content also fails when the
// file is not there.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next line runs. The folder must exist already.
void write_all(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// Four files as the real model has them, small enough for a test.
test::GeneratedModel four_files() {
  // 463'000 bytes in all. The order matters: files are fetched in the order of this table, and the
  // tests compare the logs with it.
  return test::generate_model(
      {{"tokens.txt", 3'000}, {"decoder.int8.onnx", 120'000}, {"joiner.int8.onnx", 40'000}, {"encoder.int8.onnx", 300'000}});
}

// Keeps order and repeats, so a file asked for twice shows twice.
std::vector<std::string> names(const std::vector<test::FileRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.name);
  return out;
}

class ModelDownload : public ::testing::Test {
 protected:
  test::TestCertificates certs;
  test::TempDir dir;
  // Tests that need a single file or other sizes replace this before their first run; servers are
  // given its content, so they are created afterwards.
  test::GeneratedModel model = four_files();
  std::atomic<bool> cancel{false};
  // Grows over the runs of one test. A test that downloads from scratch a second time has to clear
  // it before expect_complete.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  // Not created here: a test that puts files in place before the download creates it first.
  fs::path folder() const { return dir / "model"; }

  DownloadTuning tuning() const {
    DownloadTuning t;
    t.connect_timeout = t.last_connect_timeout = 10s;
    t.read_timeout = t.last_read_timeout = 20s;
    // The HTTPS servers use certificates from this test authority, which the system's own roots do
    // not know.
    t.trust_roots_pem = certs.ca_pem();
    // The raw servers speak plain HTTP on the loopback address, which needs this permission.
    t.allow_loopback_http = true;
    return t;
  }

  std::expected<void, DownloadError> run(const DownloadHosts& hosts, const DownloadTuning& t) {
    return download_model(model.spec, folder(), cancel, [this](std::uint64_t d, std::uint64_t total) {
      progress.emplace_back(d, total);
    }, hosts, t);
  }
  std::expected<void, DownloadError> run(const DownloadHosts& hosts) { return run(hosts, tuning()); }

  // Finished means the right bytes under the final name, no ".part" left beside it and an entry in
  // the verified record.
  void expect_complete() {
    for (const auto& f : model.spec.files) {
      EXPECT_EQ(read_all(folder() / f.name), model.content[f.name]) << f.name;
      EXPECT_FALSE(fs::exists(folder() / (f.name + ".part"))) << f.name;
      EXPECT_TRUE(read_verified(folder()).contains(f.name)) << f.name;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, model.spec.total_size());
    // Progress may repeat a value but not fall, also when a file moves to another source or is
    // resumed.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);
  }
};

}  // namespace

TEST(DownloadSources, PublicHostGivesThreeSourcesWithTheSamePath) {
  const DownloadHosts hosts{"https://pub.example", "https://m1.example", "https://m2.example"};
  const std::string pub(kPublicModelHost);
  struct Case {
    std::string source;
    std::vector<std::string> want;
  };
  // Only a source on the public host is multiplied: its host part is replaced by each of the three
  // and the path kept. Any other source stays alone, with its trailing slashes removed, and an
  // empty source still gives one entry.
  const std::vector<Case> cases = {
      {pub + "/o/m/resolve/r", {"https://pub.example/o/m/resolve/r", "https://m1.example/o/m/resolve/r",
                                "https://m2.example/o/m/resolve/r"}},
      {"https://elsewhere.example/models///", {"https://elsewhere.example/models"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(download_sources(c.source, hosts), c.want) << c.source;
  // Equal entries appear once.
  EXPECT_EQ(download_sources(pub + "/x", {"https://a", "https://a", "https://b"}),
            (std::vector<std::string>{"https://a/x", "https://b/x"}));
}

TEST(DownloadErrors, DisplayTextsAndConversions) {
  using K = DownloadError::Kind;
  EXPECT_EQ((DownloadError{K::Offline, "reset", 0, 0, 0}).display(), "no connection: reset");
  // Both sizes are rounded down in units of 1048576 bytes: 500 + 50 units and one byte show as
  // 550, and one byte less than 100 units shows as 99.
  EXPECT_EQ((DownloadError{K::NoSpace, "", 500ull * 1048576 + 52428800 + 1, 100ull * 1048576 - 1, 0}).display(),
            "not enough disk space: 550 MB needed, 99 MB free");
  EXPECT_EQ((DownloadError{K::Http, "", 0, 0, 404}).display(), "server answered HTTP 404");
  EXPECT_EQ((DownloadError{K::Corrupt, "joiner.int8.onnx", 0, 0, 0}).display(), "joiner.int8.onnx: checksum mismatch");
  EXPECT_EQ((DownloadError{K::Cancelled, "", 0, 0, 0}).display(), "cancelled");
  EXPECT_EQ((DownloadError{K::Other, "disk on fire", 0, 0, 0}).display(), "disk on fire");

  HttpError status{HttpFailure::Status, NetCause::None, 503, "", "HTTP 503"};
  // For a status failure only the code is carried over; the message "HTTP 503" is dropped, since
  // display() builds its own from the code.
  EXPECT_EQ(http_error(status), (DownloadError{K::Http, "", 0, 0, 503}));
  HttpError refused{HttpFailure::Transport, NetCause::ConnectionLost, 0, "", "refused"};
  EXPECT_EQ(http_error(refused), (DownloadError{K::Offline, "refused", 0, 0, 0}));
  // A body that breaks off, times out or ends early counts as a connection problem; only a cause
  // of another kind becomes Other.
  for (auto [cause, kind] : {std::pair{NetCause::TimedOut, K::Offline}, std::pair{NetCause::ConnectionLost, K::Offline},
                             std::pair{NetCause::Truncated, K::Offline}, std::pair{NetCause::Other, K::Other}}) {
    EXPECT_EQ(read_error(HttpError{HttpFailure::Body, cause, 0, "", "why"}).kind, kind);
  }

  test::TempDir dir;
  // The needed size is passed through as given, while the free space is measured at the path when
  // the error is converted.
  const auto full = disk_error(std::make_error_code(std::errc::no_space_on_device), 1234, dir.path());
  EXPECT_EQ(full.kind, K::NoSpace);
  EXPECT_EQ(full.need, 1234u);
  EXPECT_EQ(full.free, free_space(dir.path()).value());
  // Where the free space cannot be read, here because the folder does not exist, it is reported as
  // 0 and the kind stays NoSpace.
  EXPECT_EQ(disk_error(std::make_error_code(std::errc::no_space_on_device), 1, dir / "gone").free, 0u);
  EXPECT_EQ(disk_error(std::make_error_code(std::errc::permission_denied), 1, dir.path()).kind, K::Other);
}

TEST_F(ModelDownload, HealthySourcesServeEveryFileFromTheFirstInTableOrder) {
  test::HttpsFileServer a(certs, model.content), b(certs, model.content), c(certs, model.content);
  // The lambda is called on the spot to hand over a changed copy of the tuning.
  auto result = run({a.base(), b.base(), c.base()}, [&] {
    auto t = tuning();
    t.allow_loopback_http = false;  // every server here speaks https
    return t;
  }());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  expect_complete();
  EXPECT_EQ(names(a.log.all()), (std::vector<std::string>{"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx",
                                                          "encoder.int8.onnx"}));
  // An empty range means the file was asked for whole, as nothing was on disk.
  for (const auto& r : a.log.all()) EXPECT_EQ(r.range, "");
  EXPECT_EQ(b.log.size() + c.log.size(), 0u);
}

TEST_F(ModelDownload, AFailedSourceHandsTheNextFilesToTheOneThatWorked) {
  // The public host lacks the decoder: it comes from the first mirror, and so does everything after.
  {
    // The third argument names the files this server does not have.
    test::HttpsFileServer a(certs, model.content, {"decoder.int8.onnx"}), b(certs, model.content), c(certs, model.content);
    ASSERT_TRUE(run({a.base(), b.base(), c.base()}).has_value());
    // The first host is asked for the decoder once, fails, and is not asked for the two files
    // after it.
    EXPECT_EQ(names(a.log.all()), (std::vector<std::string>{"tokens.txt", "decoder.int8.onnx"}));
    EXPECT_EQ(names(b.log.all()), (std::vector<std::string>{"decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"}));
    EXPECT_EQ(c.log.size(), 0u);
    expect_complete();
  }
  // A public host that refuses connections: the whole model comes from the first mirror.
  fs::remove_all(folder());
  // The new run starts from zero, which would look like falling progress if the first run's values
  // were still in the list.
  progress.clear();
  test::RefusedPort refused;
  test::HttpsFileServer b(certs, model.content), c(certs, model.content);
  ASSERT_TRUE(run({refused.base(), b.base(), c.base()}).has_value());
  EXPECT_EQ(b.log.size(), 4u);
  EXPECT_EQ(c.log.size(), 0u);
  expect_complete();
}

TEST_F(ModelDownload, ASlowSourceGivesWayAndTheNextResumesWithRange) {
  // 40 KB/s against a minimum of 150 KB/s over a window of one second.
  test::RawFileServer slow(model.content, {.step = 2'000, .pause = 50ms});
  test::HttpsFileServer fast(certs, model.content), spare(certs, model.content);
  auto t = tuning();
  // At this speed the 3'000 bytes of tokens take about 0.1 s and escape the window, while the
  // decoder's 120'000 would take 3 s and are cut.
  t.speed_window = 1s;
  ASSERT_TRUE(run({slow.base(), fast.base(), spare.base()}, t).has_value());
  expect_complete();
  // The small tokens file finishes inside the window; the decoder is cut and resumed.
  const auto fast_log = fast.log.all();
  ASSERT_FALSE(fast_log.empty());
  EXPECT_EQ(fast_log[0].name, "decoder.int8.onnx");
  ASSERT_TRUE(fast_log[0].range.starts_with("bytes="));
  // Skips "bytes=", and stoull stops at the dash, leaving the offset. It must lie inside the file:
  // 0 would mean the slow source's bytes were thrown away.
  const auto resumed_at = std::stoull(fast_log[0].range.substr(6));
  EXPECT_GT(resumed_at, 0u);
  EXPECT_LT(resumed_at, 120'000u);
  // The slow source is not asked again for the joiner and the encoder.
  EXPECT_EQ(names(slow.log.all()), (std::vector<std::string>{"tokens.txt", "decoder.int8.onnx"}));
  EXPECT_EQ(spare.log.size(), 0u);
}

TEST_F(ModelDownload, WhenEverySourceIsSlowTheLastTryIsNotCut) {
  // At 40 KB/s this file needs about 6 s. Two tries cut after about a second each leave most of it
  // to the third, which is just as slow and can finish only because it is not held to the minimum.
  model = test::generate_model({{"encoder.int8.onnx", 250'000}});
  const test::RawBehaviour trickle{.step = 2'000, .pause = 50ms};
  test::RawFileServer a(model.content, trickle), b(model.content, trickle), c(model.content, trickle);
  auto t = tuning();
  t.speed_window = 1s;
  ASSERT_TRUE(run({a.base(), b.base(), c.base()}, t).has_value());
  expect_complete();
  ASSERT_EQ(a.log.size(), 1u);
  ASSERT_EQ(b.log.size(), 1u);
  ASSERT_EQ(c.log.size(), 1u);
  // Each try goes on from where the one before it stopped.
  const auto b_from = std::stoull(b.log.all()[0].range.substr(6));
  const auto c_from = std::stoull(c.log.all()[0].range.substr(6));
  EXPECT_GT(b_from, 0u);
  EXPECT_GT(c_from, b_from);
}

TEST_F(ModelDownload, FilesAlreadyOnDiskAreNotRequested) {
  // One server stands for all three hosts, so its log would show a request to any of them.
  test::RawFileServer server(model.content, {});
  fs::create_directories(folder());
  // A complete model: skipped by size, progress reaches the total.
  for (const auto& f : model.spec.files) write_all(folder() / f.name, model.content[f.name]);
  ASSERT_TRUE(run({server.base(), server.base(), server.base()}).has_value());
  EXPECT_EQ(server.log.size(), 0u);
  ASSERT_FALSE(progress.empty());
  // The sizes of skipped files count as done, so a run without any transfer still ends at total of
  // total.
  EXPECT_EQ(progress.back(), std::make_pair(model.spec.total_size(), model.spec.total_size()));

  // A ".part" file of the full size left by a crash is hashed, moved and recorded without a request.
  fs::rename(folder() / "joiner.int8.onnx", folder() / "joiner.int8.onnx.part");
  ASSERT_TRUE(run({server.base(), server.base(), server.base()}).has_value());
  EXPECT_EQ(server.log.size(), 0u);
  EXPECT_EQ(read_all(folder() / "joiner.int8.onnx"), model.content["joiner.int8.onnx"]);
  EXPECT_TRUE(read_verified(folder()).contains("joiner.int8.onnx"));
}

TEST_F(ModelDownload, ResumeAndRestart) {
  model = test::generate_model({{"encoder.int8.onnx", 200'000}});
  // Refers into the fixture's model, so the model must not be replaced again in this test.
  const std::string& data = model.content["encoder.int8.onnx"];
  fs::create_directories(folder());
  struct Case {
    const char* name;
    test::RawBehaviour behaviour;
    std::string part;  // the ".part" file before the download
    std::string want_range;
  };
  // In the first row the 70'000 bytes are a true beginning, and only the rest is asked for. In the
  // second they are wrong, and the server sends the whole file despite the range, so the result is
  // right only if the old bytes are overwritten. In the third the part has 200'004 bytes for a
  // file of 200'000 and is given up without a range.
  const std::vector<Case> cases = {
      {"resumed with Range", {}, data.substr(0, 70'000), "bytes=70000-"},
      {"Range ignored: fetched whole", {.ignore_range = true}, std::string(70'000, 'x'), "bytes=70000-"},
      {"too long a .part starts again", {}, data + "junk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The finished file of the previous row would be skipped by its size, and nothing would be
    // requested.
    fs::remove(folder() / "encoder.int8.onnx");
    write_all(folder() / "encoder.int8.onnx.part", c.part);
    test::RawFileServer server(model.content, c.behaviour);
    auto result = run({server.base(), server.base(), server.base()});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(read_all(folder() / "encoder.int8.onnx"), data);
    ASSERT_EQ(server.log.size(), 1u);
    EXPECT_EQ(server.log.all()[0].range, c.want_range);
  }
}

TEST_F(ModelDownload, FailuresOfEveryTryEndTheDownloadWithTheLastError) {
  using K = DownloadError::Kind;
  model = test::generate_model({{"encoder.int8.onnx", 100'000}});
  struct Case {
    const char* name;
    test::RawBehaviour behaviour;
    K kind;
    std::string text;
    std::optional<std::size_t> part_after;  // size of the encoder's ".part" file afterwards
  };
  // An empty text or a missing size means that the row does not check it. For the short body,
  // three answers of 10'000 bytes leave 30'000; for the stall, three of 30'000 leave 90'000.
  const std::vector<Case> cases = {
      {"404", {.status = 404}, K::Http, "", std::nullopt},
      // Each try resumes where the last one ended, so the ".part" file grows by one answer per try.
      {"short body", {.declared_length = 10'000}, K::Offline, "encoder.int8.onnx: got 30000 bytes, expected 100000",
       30'000},
      {"stalled mid-body", {.stall_after = 30'000}, K::Offline, "", 90'000},
      // Cut as soon as it passes the size: the count depends on how the blocks arrive, so it is
      // checked below.
      {"over-long body", {.step = 10'000, .extra = std::string(5'000'000, 'x'), .close_delimited = true}, K::Offline,
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ".part" file from the row before would change the offsets and sizes expected here.
    fs::remove_all(folder());
    test::RawFileServer a(model.content, c.behaviour), b(model.content, c.behaviour), d(model.content, c.behaviour);
    auto t = tuning();
    // The stalled row waits out this time in each try, so it is kept short.
    t.read_timeout = t.last_read_timeout = 1s;
    auto result = run({a.base(), b.base(), d.base()}, t);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    if (c.kind == K::Http) {
      EXPECT_EQ(result.error().code, 404);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text, c.text);
    }
    if (c.behaviour.close_delimited) {
      // The transfer stops soon after it passes 100'000 bytes, within two blocks, instead of
      // taking in the 5'000'000 extra ones. The message has to name the size actually on disk.
      const auto size = fs::file_size(folder() / "encoder.int8.onnx.part");
      EXPECT_GT(size, 100'000u);
      EXPECT_LT(size, 100'000u + 2 * DownloadTuning{}.block);
      EXPECT_EQ(result.error().text, "encoder.int8.onnx: got " + std::to_string(size) + " bytes, expected 100000");
    }
    // Three tries of the first file that failed, one per source.
    for (auto* s : {&a, &b, &d}) EXPECT_GE(s->log.size(), 1u);
    if (c.part_after) {
      EXPECT_EQ(fs::file_size(folder() / "encoder.int8.onnx.part"), *c.part_after);
    }
  }
}

TEST_F(ModelDownload, AStalledBodyEndsByTheReadTimeOutAndKeepsThePart) {
  model = test::generate_model({{"encoder.int8.onnx", 100'000}});
  test::RawFileServer stalled(model.content, {.stall_after = 40'000});
  auto t = tuning();
  t.read_timeout = t.last_read_timeout = 1s;
  // The same address three times counts as one source, so there is one try: three of 40'000 bytes
  // each would have completed the file.
  auto result = run({stalled.base(), stalled.base(), stalled.base()}, t);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::Offline);
  EXPECT_EQ(fs::file_size(folder() / "encoder.int8.onnx.part"), 40'000u);
  // The next download asks for the rest only.
  test::RawFileServer healthy(model.content, {});
  ASSERT_TRUE(run({healthy.base(), healthy.base(), healthy.base()}, t).has_value());
  EXPECT_EQ(healthy.log.all().at(0).range, "bytes=40000-");
  EXPECT_EQ(read_all(folder() / "encoder.int8.onnx"), model.content["encoder.int8.onnx"]);
}

TEST_F(ModelDownload, WrongContentIsCorruptAndNoOtherSourceIsTried) {
  model = test::generate_model({{"tokens.txt", 1'000}, {"joiner.int8.onnx", 50'000}});
  // The wrong bytes have exactly the expected length, so only the checksum can tell.
  test::RawFileServer bad(model.content, {.corrupt = std::string(50'000, 'j')});
  test::HttpsFileServer good(certs, model.content);
  fs::create_directories(folder());
  // With the tokens in place the joiner is the only file to fetch, and the error must name it.
  write_all(folder() / "tokens.txt", model.content["tokens.txt"]);
  auto result = run({bad.base(), good.base(), good.base()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (DownloadError{DownloadError::Kind::Corrupt, "joiner.int8.onnx", 0, 0, 0}));
  // The wrong bytes must not stay: a full-size ".part" would be picked up by the next download.
  EXPECT_FALSE(fs::exists(folder() / "joiner.int8.onnx.part"));
  EXPECT_FALSE(fs::exists(folder() / "joiner.int8.onnx"));
  EXPECT_EQ(good.log.size(), 0u);
}

TEST_F(ModelDownload, CancelStopsAfterTheCurrentBlock) {
  model = test::generate_model({{"encoder.int8.onnx", 400'000}});
  test::RawFileServer server(model.content, {.step = 10'000, .pause = 5ms});
  auto t = tuning();
  // Called directly, not through run, because the progress callback itself has to raise the cancel
  // flag.
  auto result = download_model(model.spec, folder(), cancel, [&](std::uint64_t done, std::uint64_t) {
    if (done >= 50'000) cancel = true;
  }, {server.base(), server.base(), server.base()}, t);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::Cancelled);
  // A cancel is not a failed source, so no further try follows.
  EXPECT_EQ(server.log.size(), 1u);
  // The part is kept for a later resume; file_size would throw if it were gone.
  EXPECT_LT(fs::file_size(folder() / "encoder.int8.onnx.part"), 400'000u);
}

TEST_F(ModelDownload, APlantedLinkIsNeverWrittenThrough) {
  model = test::generate_model({{"encoder.int8.onnx", 30'000}});
  fs::create_directories(folder());
  const fs::path victim = dir / "victim.txt";
  write_all(victim, "precious");
  // Opening the ".part" name for writing would follow the link and overwrite the victim.
  fs::create_symlink(victim, folder() / "encoder.int8.onnx.part");
  test::RawFileServer server(model.content, {});
  ASSERT_TRUE(run({server.base(), server.base(), server.base()}).has_value());
  EXPECT_EQ(read_all(victim), "precious");
  EXPECT_EQ(read_all(folder() / "encoder.int8.onnx"), model.content["encoder.int8.onnx"]);
  // The link is not taken for a partial file either: the 8 bytes of "precious" would otherwise
  // have given "bytes=8-".
  EXPECT_EQ(server.log.all().at(0).range, "");
}

// A small tmpfs of our own, so a full disk is real; needs the right to mount (root, as in CI).
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at_);
    // A refused mount leaves the flag false, and the tests then skip instead of filling the real
    // disk.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // A detaching unmount works even while a file on the disk is still open. As a local of the
    // test, the disk goes before the fixture's folder that contains it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(ModelDownload, NotEnoughSpaceBeforeAnyRequest) {
  // The model's 463'000 bytes would fit in 8 MiB; it is the margin on top that does not.
  SmallDisk disk(dir / "small", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  test::RawFileServer server(model.content, {});
  // The empty braces pass no progress callback, which is allowed.
  auto result = download_model(model.spec, dir / "small" / "model", cancel, {}, {server.base(), server.base(), server.base()},
                               tuning());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::NoSpace);
  EXPECT_EQ(result.error().need, model.spec.total_size() + kDownloadSpaceMargin);
  EXPECT_EQ(result.error().free, free_space(dir / "small" / "model").value());
  EXPECT_EQ(server.log.size(), 0u);
}

TEST_F(ModelDownload, ADiskThatFillsUpEndsWithNoSpaceAndKeepsThePart) {
  SmallDisk disk(dir / "small", "60m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  model = test::generate_model({{"encoder.int8.onnx", 2'000'000}});
  const fs::path target = dir / "small" / "model";
  fs::create_directories(target);
  // The space check passes; then, as the request arrives, something else takes the disk but 100 KiB.
  std::atomic<bool> filled{false};
  test::RawHttpResponder server([&](test::RawConnection& c) {
    {
      // The inner block closes the filler, so its bytes have taken their space before the answer
      // is sent.
      std::ofstream filler(dir / "small" / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      const auto free = free_space(target).value();
      // Leaves two blocks and the remainder, between 128 and 192 KiB: with 100 whole blocks free,
      // 98 are written. Adding 2 on the left avoids the unsigned wrap that subtracting it from a
      // small count would give.
      for (std::uint64_t i = 0; i + 2 < free / block.size(); ++i) filler.write(block.data(), block.size());
    }
    filled = true;
    const std::string& data = model.content["encoder.int8.onnx"];
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
    c.send(data);
  });
  auto result = download_model(model.spec, target, cancel, {}, {server.base(), server.base(), server.base()}, tuning());
  // Proves that the request was reached. Otherwise the same error could have come from the check
  // before the download.
  ASSERT_TRUE(filled.load());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DownloadError::Kind::NoSpace);
  // The need is the whole file plus the margin, not just the bytes still missing when the disk
  // filled up.
  EXPECT_EQ(result.error().need, 2'000'000u + kDownloadSpaceMargin);
  EXPECT_LT(result.error().free, 200'000u);
  ASSERT_TRUE(fs::exists(target / "encoder.int8.onnx.part"));
  EXPECT_GT(fs::file_size(target / "encoder.int8.onnx.part"), 0u);
}
