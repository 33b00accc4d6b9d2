/*
 * Records the microphone with two threads. A long-lived recorder thread takes start, stop and
 * abort commands from a channel and owns the active recording, while each start spawns a
 * talvex-mic thread that opens, runs and closes the device. Samples pass through a locked
 * CaptureBuffer, which the recorder thread empties every tick into RecordingState. Closing the
 * write end of a pipe ends the mic thread. Callers wait for replies with a time limit, so a stuck
 * device does not hold them for good.
 */
#include "app/audio/recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/audio/alsa_stream.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"

namespace talvex {

namespace {

// "5s", "1.5s".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// One end of the stop pipe: the recorder holds the write end, talvex-mic polls the read end, and
// closing the write end wakes it (nothing is ever written).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    // The value -1 marks an empty holder, so a second reset closes nothing; closing twice could
    // hit a descriptor reused elsewhere.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What the mic thread sends back once its device is open; the buffer is shared with the stream
// that fills it.
struct MicReport {
  std::shared_ptr<CaptureBuffer> capture;
  std::uint32_t rate = 0;
};

// The caller's side of an open microphone. Dropping stop ends the mic thread.
struct OpenMic {
  UniqueFd stop;
  std::shared_ptr<CaptureBuffer> capture;
  std::uint32_t rate = 0;
};

// Dropping it closes the stream (through the stop pipe), ends the recogniser's channel and closes
// the recording file.
struct ActiveRecording {
  UniqueFd mic_stop;
  std::shared_ptr<CaptureBuffer> capture;
  RecordingState state;
};

// Opens, runs and destroys the stream on this one thread. Exactly one report is attempted, the
// error or the opened microphone; if it cannot be delivered, returning destroys the stream.
void mic_thread_main(Sender<Result<MicReport>> report, UniqueFd stop, std::shared_ptr<MicMonitor> monitor,
                     std::uint64_t generation, MicOpener opener) {
  auto opened = opener(monitor, generation);
  if (!opened) {
    report.send(std::unexpected(opened.error()));
    return;
  }
  auto stream = std::move(opened->stream);
  if (!report.send(MicReport{opened->capture, opened->rate})) return;  // the opener gave up: close at once
  report.reset();
  stream->run_until_stopped(stop.get());
  // Only the closing is timed, since the destructor calls into the audio library and may block.
  const auto t0 = std::chrono::steady_clock::now();
  stream.reset();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (secs > 1.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", secs);
    log_line(std::string("talvex: microphone took ") + buf + " s to close");
  }
}

Result<OpenMic> open_mic(const std::shared_ptr<MicMonitor>& monitor, const RecorderOptions& opts) {
  // The new number goes to the opener with the monitor, so callbacks of this stream can be told
  // from those of an earlier one that is still closing.
  const std::uint64_t generation = ++monitor->generation;
  {
    std::lock_guard lock(monitor->error_mu);
    monitor->error.reset();
  }
  monitor->audio_seen = false;
  // Stamped now, so that silence is not counted from the previous recording.
  monitor->last_callback_ms = monitor->elapsed_ms();
  monitor->active = true;

  auto [report_tx, report_rx] = make_channel<Result<MicReport>>();
  int fds[2];
  // Close-on-exec matters for the write end: a child process holding a copy would keep the pipe
  // open, and closing ours would no longer wake the mic thread.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    monitor->active = false;
    return std::unexpected(Error("start the microphone thread", {std::strerror(errno)}));
  }
  // Each early return below closes stop_write, so a mic thread that opens its device after the
  // time limit finds the pipe hung up.
  UniqueFd stop_read(fds[0]), stop_write(fds[1]);
  // Thread bodies are copyable functions: the move-only ends travel behind a shared pointer.
  auto ends = std::make_shared<std::pair<Sender<Result<MicReport>>, UniqueFd>>(std::move(report_tx), std::move(stop_read));
  auto spawned = try_spawn_thread("talvex-mic", [ends, monitor, generation, opener = opts.open_stream] {
    mic_thread_main(std::move(ends->first), std::move(ends->second), monitor, generation, opener);
  });
  if (!spawned) {
    monitor->active = false;
    return std::unexpected(spawned.error().wrap("start the microphone thread"));
  }
  // Nobody joins this thread; the pipe is what ends it.
  spawned->detach();

  auto got = report_rx.recv_timeout(opts.open_timeout);
  if (!got) {
    monitor->active = false;
    log_line("talvex: microphone did not open in " + short_duration(opts.open_timeout));
    return fail("the microphone did not open in " + std::to_string(opts.open_timeout.count() / 1000) + " s");
  }
  // The outer result tells whether an answer came in time, the inner one whether the device
  // opened.
  if (!*got) {
    monitor->active = false;
    return std::unexpected(got->error());
  }
  // Stamped again, because opening may itself have used up a good part of the time allowed before
  // the first block.
  monitor->last_callback_ms = monitor->elapsed_ms();
  return OpenMic{std::move(stop_write), (*got)->capture, (*got)->rate};
}

class RecorderThread {
 public:
  RecorderThread(Receiver<RecorderCommand> rx, std::shared_ptr<SharedVad> vad, std::shared_ptr<MicMonitor> monitor,
                 RecorderOptions opts)
      : rx_(std::move(rx)), vad_(std::move(vad)), monitor_(std::move(monitor)), opts_(std::move(opts)) {}

  // Handles commands one at a time on this thread, so active_ needs no lock.
  void run() {
    for (;;) {
      // Idle, the thread sleeps until a command comes; recording, it drains the capture every tick.
      auto cmd = active_ ? rx_.recv_until(std::chrono::steady_clock::now() + kRecorderTick) : rx_.recv();
      if (!cmd) {
        if (cmd.error() == RecvError::Closed) {
          // With the channel closed no stop can come any more, so a running recording is dropped
          // and its microphone released.
          active_.reset();
          return;
        }
        if (active_) drain_capture(*active_);
        continue;
      }
      std::visit([this](auto& c) { handle(c); }, *cmd);
    }
  }

 private:
  static void drain_capture(ActiveRecording& rec) {
    std::vector<float> taken;
    {
      std::lock_guard lock(rec.capture->mu);
      // The swap keeps the lock short: the mic thread waits only for an exchange of pointers,
      // while the samples are processed after the lock is released.
      taken.swap(rec.capture->samples);
    }
    rec.state.push_device_samples(taken);
  }

  void handle(RecorderStart& start) {
    // A start during a recording discards the old one first, which tells its microphone to stop
    // before the new one is opened.
    active_.reset();
    monitor_->active = false;
    {
      // Locked because recorder_snapshot reads this state from other threads.
      std::lock_guard lock(vad_->mu);
      vad_->state.reset();
    }
    auto mic = open_mic(monitor_, opts_);
    if (!mic) {
      start.to_recognizer.reset();
      { OwnedWav dropped = std::move(start.wav); }  // closed before the answer, not after it
      start.reply.send(std::unexpected(mic.error()));
      return;
    }
    // From here the recording owns the stop end, the recogniser's channel and the file taken out
    // of start.wav.
    active_.emplace(ActiveRecording{
        std::move(mic->stop), mic->capture,
        RecordingState(mic->rate, std::move(start.to_recognizer), vad_, quiet_start_samples(start.quiet_start),
                       start.wav.take())});
    start.reply.send(Result<void>{});
  }

  void handle(RecorderStop& stop) {
    // The watchdog is asked before active is cleared, while the monitor still describes a running
    // recording.
    auto fault = mic_watchdog(*monitor_);
    monitor_->active = false;
    if (!active_) {
      // Answered even when nothing is recording, so the caller does not wait out its time limit.
      stop.reply.send(RecordingResult{});
      return;
    }
    // The order counts: the last captured samples go in, flush finishes what the state still
    // holds, and only then are the results taken out.
    drain_capture(*active_);
    active_->state.flush();
    RecordingResult result;
    result.samples = active_->state.take_samples();
    result.fault = fault;
    result.wav = OwnedWav(active_->state.take_wav());
    result.peak = active_->state.peak;
    stop.reply.send(std::move(result));  // undelivered, it closes its file
    // Dropped after the reply, so the caller does not wait for the cleanup.
    active_.reset();
  }

  void handle(RecorderAbort&) {
    monitor_->active = false;
    active_.reset();
  }

  Receiver<RecorderCommand> rx_;
  std::shared_ptr<SharedVad> vad_;
  std::shared_ptr<MicMonitor> monitor_;
  RecorderOptions opts_;
  std::optional<ActiveRecording> active_;
};

// The ALSA capture stream: data and error callbacks report to the monitor of their generation.
class AlsaMicStream final : public MicStream {
 public:
  AlsaMicStream(alsa::PcmStream pcm, std::shared_ptr<MicMonitor> monitor, std::shared_ptr<CaptureBuffer> capture,
                std::uint64_t generation)
      : pcm_(std::move(pcm)), monitor_(std::move(monitor)), capture_(std::move(capture)), generation_(generation) {}

  // Both callbacks run on the mic thread inside run_capture. The capture lock is taken for each
  // block, because the recorder thread swaps the same vector.
  void run_until_stopped(int stop_fd) override {
    const auto format = pcm_.config().format;
    const std::size_t channels = pcm_.config().channels;
    pcm_.run_capture(
        stop_fd,
        [&](std::span<const std::byte> block) {
          mic_monitor_audio(*monitor_, generation_);
          std::lock_guard lock(capture_->mu);
          append_mono_frames(block, format, channels, capture_->samples);
        },
        [&](const alsa::AudioError& e) {
          const std::string text = e.text();
          log_line("microphone error: " + text);
          // Only kinds that end a stream reach the monitor as fatal; an xrun, for example, is just
          // logged.
          if (alsa::audio_error_ends_stream(e.kind)) mic_monitor_fatal_error(*monitor_, generation_, text);
        });
  }

 private:
  alsa::PcmStream pcm_;
  std::shared_ptr<MicMonitor> monitor_;
  std::shared_ptr<CaptureBuffer> capture_;
  std::uint64_t generation_;
};

}  // namespace

// A missing device gets the fixed kNoMicrophone text. Other kinds keep their description as the
// message, which is_mic_denied compares.
Error mic_open_error(const alsa::AudioError& e) {
  if (e.kind == alsa::AudioErrorKind::DeviceNotAvailable) return Error(kNoMicrophone);
  return e.to_error();
}

Result<OpenedMic> open_mic_stream(std::shared_ptr<MicMonitor> monitor, std::uint64_t generation) {
  auto pcm = alsa::PcmStream::open_default(alsa::Direction::Capture);
  if (!pcm) return std::unexpected(mic_open_error(pcm.error()));
  auto config = pcm->default_config();
  if (!config) return std::unexpected(config.error().to_error().wrap("microphone has no usable format"));
  auto capture = std::make_shared<CaptureBuffer>();
  // Room for 30 seconds of mono samples, 1,440,000 at 48,000 Hz, so early appends do not
  // reallocate under the lock.
  capture->samples.reserve(static_cast<std::size_t>(config->rate) * 30);
  // Checked before configuring, since append_mono_frames has to convert whatever format is chosen
  // here.
  if (!is_input_format(config->format))
    return fail("unsupported microphone sample format " + std::string(sample_format_name(config->format)));
  if (auto built = pcm->configure(*config); !built) return std::unexpected(built.error().to_error());
  if (auto started = pcm->start_capture(); !started)
    return std::unexpected(started.error().to_error().wrap("start microphone"));
  const std::uint32_t rate = config->rate;
  return OpenedMic{std::make_unique<AlsaMicStream>(std::move(*pcm), std::move(monitor), capture, generation), capture,
                   rate};
}

Recorder spawn_recorder(RecorderOptions options) {
  auto [tx, rx] = make_channel<RecorderCommand>();
  // The clock is read from options here, before the next line moves options away.
  Recorder r{std::move(tx), std::make_shared<SharedVad>(), std::make_shared<MicMonitor>(*options.clock)};
  // The thread shares the monitor and voice state with the returned Recorder, and the lambda's
  // pointer keeps the object alive while it runs.
  auto thread = std::make_shared<RecorderThread>(std::move(rx), r.vad, r.monitor, std::move(options));
  auto spawned = try_spawn_thread("talvex-recorder", [thread] { thread->run(); });
  if (!spawned) fatal("spawn recorder thread");
  spawned->detach();
  return r;
}

Result<void> recorder_start(const Recorder& r, std::optional<Sender<SampleChunk>> to_recognizer,
                            std::chrono::nanoseconds quiet_start, WavWriter wav) {
  auto [reply_tx, reply_rx] = make_reply<Result<void>>();
  if (!r.commands.send(RecorderStart{std::move(reply_tx), std::move(to_recognizer), quiet_start, OwnedWav(wav)}))
    return fail("recorder thread gone");
  auto answer = reply_rx.recv_timeout(kRecorderStartTimeout);
  if (!answer) {
    // The start may still succeed after the time limit; the queued abort then discards that
    // recording, which no caller would stop.
    recorder_abort(r);
    return fail("the microphone did not open");
  }
  if (!*answer) recorder_abort(r);
  return *answer;
}

RecordingResult recorder_stop(const Recorder& r) {
  auto [reply_tx, reply_rx] = make_reply<RecordingResult>();
  // With the recorder thread gone there is nothing to collect, so the result is empty and carries
  // no fault.
  if (!r.commands.send(RecorderStop{std::move(reply_tx)})) return RecordingResult{};
  auto answer = reply_rx.recv_timeout(kRecorderStopTimeout);
  if (!answer) {
    log_line("talvex: recorder did not answer the stop in " +
             short_duration(std::chrono::duration_cast<std::chrono::milliseconds>(kRecorderStopTimeout)));
    RecordingResult empty;
    // Marked as stalled, so the caller can tell an unanswered stop from an empty recording.
    empty.fault = StreamStalled{};
    return empty;
  }
  return std::move(*answer);
}

// No reply is awaited, and a failed send is ignored: without a recorder thread there is nothing to
// abort.
void recorder_abort(const Recorder& r) { r.commands.send(RecorderAbort{}); }

VadState recorder_snapshot(const Recorder& r) {
  std::lock_guard lock(r.vad->mu);
  return r.vad->state;
}

// Recognised by its text, since Error carries no kind here. The causes are searched as well, for
// errors where the description is not the main message; rewording it needs no change here, as both
// sides take it from audio_error_description.
bool is_mic_denied(const Error& e) {
  const auto denied = alsa::audio_error_description(alsa::AudioErrorKind::PermissionDenied);
  if (e.message == denied) return true;
  for (const auto& c : e.causes)
    if (c == denied) return true;
  return false;
}

}  // namespace talvex
