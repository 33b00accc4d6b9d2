#pragma once
// The recorder: one long-lived thread, talvex-recorder, that owns the microphone and the recording
// in progress. The dictation thread drives it with Start, Stop and Abort. The input stream itself is
// opened, read and closed on a short-lived thread per recording, talvex-mic, so a device that hangs
// while opening or closing never blocks the recorder. Every 100 ms the recorder takes what the
// stream captured (mono, at the device rate), resamples it to 16 kHz and processes it as a chunk.
//
// Wiring: spawn_recorder() once at setup; the Recorder handle goes to the dictation thread, which
// calls recorder_start / recorder_stop / recorder_abort / recorder_snapshot and mic_watchdog on
// recorder.monitor, and is_mic_denied on a failed start. The recorder touches no shared application
// state; it holds only its channel, the speech-activity record and the microphone monitor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/audio/chunk_processing.h"
#include "core/audio/mic_monitor.h"
#include "core/audio/vad.h"
#include "core/audio/wav_file.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex {

namespace alsa {
struct AudioError;
}

// How long each side waits.
inline constexpr std::chrono::seconds kRecorderStartTimeout{6};
inline constexpr std::chrono::seconds kRecorderStopTimeout{3};
inline constexpr std::chrono::seconds kMicOpenTimeout{5};
inline constexpr std::chrono::milliseconds kRecorderTick{100};

// A recording file descriptor in transit: closed when dropped unless taken.
class OwnedWav {
 public:
  OwnedWav() = default;
  explicit OwnedWav(WavWriter w) : w_(w) {}
  OwnedWav(OwnedWav&& o) noexcept : w_(o.take()) {}
  OwnedWav& operator=(OwnedWav&& o) noexcept {
    if (this != &o) {
      close_wav_writer(w_);
      w_ = o.take();
    }
    return *this;
  }
  ~OwnedWav() { close_wav_writer(w_); }
  const WavWriter& get() const { return w_; }
  // The writer; the caller owns its descriptor now.
  WavWriter take() {
    WavWriter out = w_;
    w_.fd = -1;
    return out;
  }

 private:
  WavWriter w_;
};

// The answer to Stop. Dropping it undelivered closes the recording file.
struct RecordingResult {
  std::vector<float> samples;  // 16 kHz mono, quiet start zeroed
  std::optional<StreamFault> fault;
  OwnedWav wav;  // take() it to own the descriptor (fd -1 when there is no file)
  float peak = 0.0f;
};

struct RecorderStart {
  ReplySender<Result<void>> reply;
  std::optional<Sender<SampleChunk>> to_recognizer;
  std::chrono::nanoseconds quiet_start{0};
  OwnedWav wav;
};
struct RecorderStop {
  ReplySender<RecordingResult> reply;
};
struct RecorderAbort {};
using RecorderCommand = std::variant<RecorderStart, RecorderStop, RecorderAbort>;

// Mono samples at the device rate, filled by the stream and emptied by the recorder every 100 ms.
struct CaptureBuffer {
  std::mutex mu;
  std::vector<float> samples;
};

// An open microphone stream, living on talvex-mic: it delivers audio until stop_fd hangs up, and
// closes the device when destroyed.
class MicStream {
 public:
  virtual ~MicStream() = default;
  virtual void run_until_stopped(int stop_fd) = 0;
};

struct OpenedMic {
  std::unique_ptr<MicStream> stream;
  std::shared_ptr<CaptureBuffer> capture;
  std::uint32_t rate = 0;
};

// Opens the microphone for the stream numbered generation; its callbacks report to the monitor.
using MicOpener = std::function<Result<OpenedMic>(std::shared_ptr<MicMonitor> monitor, std::uint64_t generation)>;

inline constexpr const char* kNoMicrophone = "no microphone found";
// What a failed open of the default input device is reported as: only a missing device is "no
// microphone found"; any other failure (the sound server refusing, descriptors running out, access
// denied) keeps its own description and the audio library's text.
Error mic_open_error(const alsa::AudioError& e);
// The default input device through ALSA.
Result<OpenedMic> open_mic_stream(std::shared_ptr<MicMonitor> monitor, std::uint64_t generation);

struct RecorderOptions {
  MicOpener open_stream = open_mic_stream;
  Clock* clock = &system_clock();
  std::chrono::milliseconds open_timeout = kMicOpenTimeout;
};

struct Recorder {
  Sender<RecorderCommand> commands;
  std::shared_ptr<SharedVad> vad;
  std::shared_ptr<MicMonitor> monitor;
};

// Starts talvex-recorder (detached). A thread that cannot be started ends the process.
Recorder spawn_recorder(RecorderOptions options = {});

// Begins a recording; waits up to 6 s. A start that fails or is not answered in time is followed
// by Abort, so a microphone that opens late is closed again instead of recording unseen.
Result<void> recorder_start(const Recorder& r, std::optional<Sender<SampleChunk>> to_recognizer,
                            std::chrono::nanoseconds quiet_start, WavWriter wav);
// Ends the recording and hands everything over; waits up to 3 s.
RecordingResult recorder_stop(const Recorder& r);
// Ends the recording at once; nothing is answered.
void recorder_abort(const Recorder& r);
VadState recorder_snapshot(const Recorder& r);

// True when the error or one of its causes is the audio device refusing access.
bool is_mic_denied(const Error& e);

}  // namespace talvex
