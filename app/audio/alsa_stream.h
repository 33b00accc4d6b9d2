#pragma once
// A small audio stream layer over alsa-lib on the "default" devices. A stream is opened, run and
// closed on one thread (the owner): capture reads blocks as they arrive and hands them to a data
// callback until a stop descriptor wakes it; playback writes frames from a fill callback until a
// deadline. ALSA's error codes become a few kinds with fixed descriptions, and alsa-lib's own
// printing to standard error is silenced.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/audio/sample_format.h"
#include "core/runtime/error.h"

struct _snd_pcm;

namespace talvex::alsa {

enum class Direction { Capture, Playback };

enum class AudioErrorKind {
  DeviceNotAvailable,  // no such device, or it went away
  HostUnavailable,     // the sound server is gone
  PermissionDenied,
  StreamInvalidated,  // the configuration no longer holds; the stream must be rebuilt
  DeviceBusy,
  Xrun,  // buffer overrun (capture) or underrun (playback), recovered
  Suspended,
  InvalidArgument,
  Unsupported,
  Backend,  // any other error of the audio library
};

// The fixed description of a kind, e.g. "permission to use the audio device was denied".
std::string_view audio_error_description(AudioErrorKind kind);
// Kinds after which a stream delivers nothing more.
bool audio_error_ends_stream(AudioErrorKind kind);

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Backend;
  std::string detail;  // the audio library's own text, may be empty

  // The description, with the library's text after ": " when there is one.
  std::string text() const;
  // As an Error: the description, the library's text as its cause.
  Error to_error() const;
};

// The kind of an ALSA error code (negative errno), for the given direction.
AudioErrorKind classify_alsa_error(int err, Direction dir);
AudioError alsa_error(int err, Direction dir);
// The error of an open that failed with err. alsa-lib and the sound server's plugin answer "no such
// file or directory" or "connection refused" when they could not open their files or sockets for
// want of descriptors: while the process is short of them, that shortage is the error.
AudioError alsa_open_error(int err, Direction dir);

struct StreamConfig {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::I16;
};

// Silences alsa-lib's error printer for the whole process; called by every open.
void silence_alsa_errors();

class PcmStream {
 public:
  PcmStream(PcmStream&& o) noexcept;
  PcmStream& operator=(PcmStream&&) = delete;
  PcmStream(const PcmStream&) = delete;
  ~PcmStream();  // closes the device

  // Opens the "default" device of the direction.
  static std::expected<PcmStream, AudioError> open_default(Direction dir);

  // The configuration the device offers first: two channels when it has them, 48,000 Hz (else
  // 44,100 Hz, else the nearest rate), and the first sample format of the preferred list that it
  // takes (for capture I16, F32, I32, U16, U8, F64; for playback I16, F32, I32, U16), else the
  // first format it supports at all.
  std::expected<StreamConfig, AudioError> default_config();

  // Applies a configuration with the layer's buffer size (about 20 ms periods).
  std::expected<void, AudioError> configure(const StreamConfig& config);

  // Capture: starts the device.
  std::expected<void, AudioError> start_capture();

  // Capture: delivers each block read (interleaved, in the configured format) to on_data and each
  // error to on_error, until stop_fd becomes readable or hangs up. After an error that ends the
  // stream nothing more is read; the loop only waits for the stop.
  void run_capture(int stop_fd, const std::function<void(std::span<const std::byte>)>& on_data,
                   const std::function<void(const AudioError&)>& on_error);

  // Playback: fill(block, frames) writes frames into block; runs until the deadline, starting the
  // device once its buffer is full. Errors go to on_error. An underrun or a suspend is recovered
  // wherever it happens, the first writes included, and playing goes on without losing a frame.
  // Fails only when the device cannot be started.
  std::expected<void, AudioError> run_playback(
      std::chrono::steady_clock::time_point deadline,
      const std::function<void(std::span<std::byte>, std::size_t frames)>& fill,
      const std::function<void(const AudioError&)>& on_error);

  const StreamConfig& config() const { return config_; }

 private:
  PcmStream(_snd_pcm* pcm, Direction dir) : pcm_(pcm), dir_(dir) {}
  // What became of a fault: the error to report (the fault itself once recovered, else what ended
  // the stream) and whether the stream goes on.
  struct Fault {
    AudioError error;
    bool goes_on = false;
  };
  // Recovers from an xrun or a suspend; any other fault ends the stream.
  Fault recover_from(int err);

  _snd_pcm* pcm_ = nullptr;
  Direction dir_;
  StreamConfig config_;
  std::size_t period_frames_ = 0;
};

}  // namespace talvex::alsa
