/*
 * Runs the recorder against a fake microphone, from the start command through the captured blocks
 * to the result of the stop. The recorder calls the fake's opener, and the stream it gets back
 * fills a shared capture buffer and reports to the shared monitor until its stop descriptor is
 * ready. Streams may close after a call has returned, so the tests poll the fake's counters, and
 * they look in /proc to see who still holds a recording file. The last tests check how ALSA error
 * codes become kinds and texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "app/audio/alsa_stream.h"
#include "app/audio/recorder.h"
#include "core/log/applog.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using talvex::test::TempDir;
using talvex::test::wait_until;

namespace {

// A microphone without a device: it opens after a delay (or fails) and, while open, delivers a
// constant 0.5 at 48 kHz in 10 ms blocks, unless silent.
struct FakeMic : std::enable_shared_from_this<FakeMic> {
  std::chrono::milliseconds delay{0};
  std::optional<Error> error;
  bool silent = false;
  // Atomic because the test polls them while the recorder's side may still be opening or closing a
  // stream.
  std::atomic<int> opened{0}, ran{0}, closed{0};

  MicOpener opener() {
    // Holding a shared pointer to the fake keeps it alive as long as the opener exists, even past
    // the test's own pointer. It requires that the fake was made with make_shared; otherwise
    // shared_from_this throws.
    return [self = shared_from_this()](std::shared_ptr<MicMonitor> monitor, std::uint64_t gen) -> Result<OpenedMic> {
      std::this_thread::sleep_for(self->delay);
      // A failed open leaves opened at 0, and the delay applies to failures too.
      if (self->error) return std::unexpected(*self->error);
      ++self->opened;
      auto capture = std::make_shared<CaptureBuffer>();
      // The same buffer goes to the stream, which appends to it, and to the caller, which reads
      // from it.
      return OpenedMic{std::make_unique<Stream>(self, monitor, capture, gen), capture, 48'000};
    };
  }

  struct Stream final : MicStream {
    Stream(std::shared_ptr<FakeMic> m, std::shared_ptr<MicMonitor> mon, std::shared_ptr<CaptureBuffer> c,
           std::uint64_t g)
        : mic(std::move(m)), monitor(std::move(mon)), capture(std::move(c)), gen(g) {}
    // Counts destruction, so it rises when the last owner lets the stream go, whether or not the
    // stream ever ran.
    ~Stream() override { ++mic->closed; }
    void run_until_stopped(int stop_fd) override {
      ++mic->ran;
      pollfd p{stop_fd, POLLIN, 0};
      // The poll is both the pacing and the stop check: 0 means 10 ms passed without a stop, so
      // one block is due. A ready descriptor or a poll error ends the loop.
      while (::poll(&p, 1, 10) == 0) {
        // Skips the monitor as well as the samples, so to the watchdog the stream looks open but
        // has never delivered.
        if (mic->silent) continue;
        mic_monitor_audio(*monitor, gen);
        std::lock_guard lock(capture->mu);
        // 10 ms at 48,000 Hz is 480 samples.
        capture->samples.insert(capture->samples.end(), 480, 0.5f);
      }
    }
    std::shared_ptr<FakeMic> mic;
    std::shared_ptr<MicMonitor> monitor;
    std::shared_ptr<CaptureBuffer> capture;
    std::uint64_t gen;
  };
};

Recorder recorder_with(const std::shared_ptr<FakeMic>& mic, RecorderOptions opts = {}) {
  opts.open_stream = mic->opener();
  return spawn_recorder(opts);
}

// Whether fd is still open on this file (the number may be reused by something else once closed).
bool fd_open_on(int fd, const std::filesystem::path& path) {
  std::error_code ec;
  // A closed number has no link and sets ec; a reused one resolves to another target. The link
  // holds the resolved absolute path, so the caller must pass one of that form.
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target == path;
}

bool logged(const std::string& needle) {
  for (const auto& l : applog_snapshot())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

int open_file(const std::filesystem::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }

}  // namespace

TEST(Recorder, RecordsResamplesAndSilencesTheQuietStart) {
  TempDir dir;
  auto mic = std::make_shared<FakeMic>();
  auto rec = recorder_with(mic);
  const int fd = open_file(dir / "a.wav");
  auto [tx, rx] = make_channel<SampleChunk>();
  ASSERT_TRUE(recorder_start(rec, std::move(tx), 100ms, WavWriter{0, fd}));
  std::size_t received = 0;
  ASSERT_TRUE(wait_until([&] {
    while (auto c = rx.try_recv()) received += c->size();
    // 8,000 samples are half a second at 16 kHz, enough to pass the silenced start and to reach
    // index 5,000 checked below.
    return received >= 8'000;
  }));
  auto result = recorder_stop(rec);
  while (auto c = rx.recv()) received += c->size();
  // The loop above ends once the sender is gone. The chunks then add up to the returned recording,
  // the part sent during the stop included.
  EXPECT_EQ(received, result.samples.size());
  EXPECT_FALSE(result.fault);
  EXPECT_FLOAT_EQ(result.peak, 0.5f);
  // The 100 ms given to the start are 1,600 samples at 16 kHz, and they must be exactly zero, not
  // merely quiet.
  for (std::size_t i = 0; i < 1'600; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
  EXPECT_NEAR(result.samples[5'000], 0.5f, 1e-5f);
  // Taking the writer makes the test the owner of the descriptor, hence the explicit close below.
  WavWriter wav = result.wav.take();
  EXPECT_EQ(wav.fd, fd) << "the recording file comes back to the caller";
  EXPECT_EQ(wav.samples_written, result.samples.size());
  close_wav_writer(wav);
  EXPECT_TRUE(wait_until([&] { return mic->closed.load() == 1; })) << "the stream closes after the stop";
  EXPECT_FALSE(rec.monitor->active.load());
}

TEST(Recorder, StartWhileRecordingDropsTheOldRecording) {
  TempDir dir;
  auto mic = std::make_shared<FakeMic>();
  auto rec = recorder_with(mic);
  const int fd1 = open_file(dir / "1.wav");
  auto [tx1, rx1] = make_channel<SampleChunk>();
  ASSERT_TRUE(recorder_start(rec, std::move(tx1), 0ns, WavWriter{0, fd1}));
  const int fd2 = open_file(dir / "2.wav");
  ASSERT_TRUE(recorder_start(rec, std::nullopt, 0ns, WavWriter{0, fd2}));
  // Checked without waiting: the old file must already be closed when the second start returns,
  // while the old stream may close a little later.
  EXPECT_FALSE(fd_open_on(fd1, dir / "1.wav"));
  EXPECT_TRUE(fd_open_on(fd2, dir / "2.wav"));
  // A blocking read, which would hang here if the replaced recording still held its sender.
  while (rx1.recv()) {
  }  // the old recogniser's channel ends
  EXPECT_TRUE(wait_until([&] { return mic->closed.load() == 1; }));
  EXPECT_EQ(rec.monitor->generation.load(), 2u);

  recorder_abort(rec);
  // The abort gives no result to wait on, so the test polls. The count of 2 includes the stream
  // replaced earlier.
  EXPECT_TRUE(wait_until([&] { return !fd_open_on(fd2, dir / "2.wav") && mic->closed.load() == 2; }));
  // With nothing recording, the stop still answers, with an empty result whose descriptor of -1
  // means no file.
  auto nothing = recorder_stop(rec);
  EXPECT_TRUE(nothing.samples.empty());
  EXPECT_FALSE(nothing.fault);
  EXPECT_EQ(nothing.wav.get().fd, -1);
}

TEST(Recorder, FailedOpenEndsTheChannelAndClosesTheFile) {
  TempDir dir;
  auto mic = std::make_shared<FakeMic>();
  mic->error = Error(std::string(alsa::audio_error_description(alsa::AudioErrorKind::PermissionDenied)),
                     {"Permission denied"});
  auto rec = recorder_with(mic);
  const int fd = open_file(dir / "a.wav");
  auto [tx, rx] = make_channel<SampleChunk>();
  auto started = recorder_start(rec, std::move(tx), 0ns, WavWriter{0, fd});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), *mic->error);
  EXPECT_TRUE(is_mic_denied(started.error()));
  // The denial must still be recognised once a caller has put its own context around the error.
  EXPECT_TRUE(is_mic_denied(started.error().wrap("start microphone")));
  EXPECT_FALSE(is_mic_denied(Error("no microphone found")));
  // The failed start has to drop the sender, or whoever reads the chunks would wait forever.
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_FALSE(fd_open_on(fd, dir / "a.wav"));
  EXPECT_FALSE(rec.monitor->active.load());
}

// A stream that opens after the opener gave up is closed at once, never read.
TEST(Recorder, OpeningSlowerThanTheWaitFails) {
  auto mic = std::make_shared<FakeMic>();
  // The start fails after 1 s and the stream arrives about 1.5 s later, when nobody wants it. It
  // must be destroyed without running, so closed reaches 1 while ran stays 0.
  mic->delay = 2'500ms;
  auto rec = recorder_with(mic, RecorderOptions{.open_timeout = 1s});
  auto started = recorder_start(rec, std::nullopt, 0ns, WavWriter{});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the microphone did not open in 1 s");
  EXPECT_TRUE(logged("talvex: microphone did not open in 1s"));
  EXPECT_FALSE(rec.monitor->active.load());
  ASSERT_TRUE(wait_until([&] { return mic->closed.load() == 1; }));
  EXPECT_EQ(mic->ran.load(), 0);
}

// The start's answer comes after the dictation stopped waiting: the late recording is undone.
TEST(Recorder, AStartAnsweredTooLateIsUndone) {
  auto mic = std::make_shared<FakeMic>();
  // 7 s is within the 20 s the opener may take but longer than recorder_start itself waits. That
  // second limit has its own message, without a number of seconds.
  mic->delay = 7s;
  auto rec = recorder_with(mic, RecorderOptions{.open_timeout = 20s});
  auto started = recorder_start(rec, std::nullopt, 0ns, WavWriter{});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the microphone did not open");
  // Both counters matter: the stream really did open and was then closed again, not just never
  // opened.
  ASSERT_TRUE(wait_until([&] { return mic->opened.load() == 1 && mic->closed.load() == 1; }));
  EXPECT_FALSE(rec.monitor->active.load());
}

TEST(Recorder, GoneRecorderThreadFailsTheStartAndClosesTheFile) {
  TempDir dir;
  auto [tx, rx] = make_channel<RecorderCommand>();
  // Closing the receiving end stands for a recorder thread that has ended, so no command can be
  // delivered.
  rx.close();
  Recorder gone{tx, std::make_shared<SharedVad>(), std::make_shared<MicMonitor>()};
  // The start takes over the file even when its command reaches nobody, so the descriptor must not
  // leak.
  const int fd = open_file(dir / "a.wav");
  auto started = recorder_start(gone, std::nullopt, 0ns, WavWriter{0, fd});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "recorder thread gone");
  EXPECT_FALSE(fd_open_on(fd, dir / "a.wav"));
  auto stopped = recorder_stop(gone);
  EXPECT_FALSE(stopped.fault) << "a gone recorder gives an empty result without a fault";
}

// A stream that opened but never delivered: after 4 s the stop reports it stalled.
TEST(Recorder, StopOnASilentStreamReportsAStall) {
  // Declared before the recorder, which is given its address, so it is destroyed after it.
  ManualClock clock;
  auto mic = std::make_shared<FakeMic>();
  mic->silent = true;
  auto rec = recorder_with(mic, RecorderOptions{.clock = &clock});
  ASSERT_TRUE(recorder_start(rec, std::nullopt, 0ns, WavWriter{}));
  clock.advance(3'900ms);
  EXPECT_EQ(mic_watchdog(*rec.monitor), std::nullopt);
  // 3.9 s and 1.1 s make 5.0 s of silence, the 5000 ms in the log line. Only this clock counts,
  // not the real time the test takes.
  clock.advance(1'100ms);
  auto result = recorder_stop(rec);
  EXPECT_EQ(result.fault, StreamFault(StreamStalled{}));
  EXPECT_TRUE(logged("talvex: microphone: no audio for 5000 ms (stream 1)"));
}

TEST(AlsaErrors, KindsAndWhetherTheyEndTheStream) {
  using alsa::AudioErrorKind;
  struct Case {
    // A negative errno value, the form in which alsa-lib returns errors.
    int err;
    AudioErrorKind kind;
    // False where the stream may go on, as after an overrun (-EPIPE) or a suspend (-ESTRPIPE).
    bool ends;
  };
  const Case cases[] = {
      {-ENODEV, AudioErrorKind::DeviceNotAvailable, true}, {-ENOENT, AudioErrorKind::DeviceNotAvailable, true},
      {-EIO, AudioErrorKind::HostUnavailable, true},       {-EACCES, AudioErrorKind::PermissionDenied, true},
      {-EBADFD, AudioErrorKind::StreamInvalidated, true},  {-EPIPE, AudioErrorKind::Xrun, false},
      {-EBUSY, AudioErrorKind::DeviceBusy, false},         {-ESTRPIPE, AudioErrorKind::Suspended, false},
      {-EINVAL, AudioErrorKind::InvalidArgument, false},   {-ENOMEM, AudioErrorKind::Backend, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa::classify_alsa_error(c.err, alsa::Direction::Capture), c.kind) << c.err;
    EXPECT_EQ(alsa::audio_error_ends_stream(c.kind), c.ends) << c.err;
  }
  // The same code stands for both an overrun and an underrun; the capture direction selects
  // "overrun" as the cause.
  EXPECT_EQ(alsa::alsa_error(-EPIPE, alsa::Direction::Capture).text(),
            "audio buffer overrun or underrun, recovered: overrun");
}

// Only a missing device is "no microphone found": every other failure to open the microphone keeps
// its own description and the audio library's text, so the log and the notice say what went wrong.
TEST(AlsaErrors, OnlyAMissingDeviceIsNoMicrophoneFound) {
  struct Case {
    int err;
    const char* shown;
    bool denied;
  };
  // The three codes for a missing device share one text with no cause after it. The others read as
  // description, colon, system text, so -EMFILE is not mistaken for a missing microphone.
  const Case cases[] = {
      {-ENOENT, "no microphone found", false},
      {-ENODEV, "no microphone found", false},
      {-ENXIO, "no microphone found", false},
      {-EMFILE, "audio device error: Too many open files", false},
      {-ENFILE, "audio device error: Too many open files in system", false},
      {-ECONNREFUSED, "the sound server is not available: Connection refused", false},
      {-EIO, "the sound server is not available: Input/output error", false},
      {-EBUSY, "the audio device is busy: Device or resource busy", false},
      {-EACCES, "permission to use the audio device was denied: Permission denied", true},
  };
  for (const auto& c : cases) {
    // With descriptors to spare, an open's error is the one alsa-lib gave.
    const Error shown = mic_open_error(alsa::alsa_open_error(c.err, alsa::Direction::Capture));
    EXPECT_EQ(shown.full(), c.shown) << c.err;
    EXPECT_EQ(is_mic_denied(shown), c.denied) << c.err;
  }
}
