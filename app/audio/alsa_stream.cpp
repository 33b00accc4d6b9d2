/*
 * Drives one ALSA device per PcmStream through poll loops and turns alsa-lib's error codes into
 * AudioError values. A stream is opened, configured and then run; configure must come first
 * because the loops size their blocks from config_ and period_frames_. Capture also needs
 * start_capture before its loop. Both loops send their faults through recover_from, which decides
 * whether the stream goes on. The device is opened non-blocking, so a read or write that cannot
 * proceed returns to poll.
 */
#include "app/audio/alsa_stream.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace talvex::alsa {

namespace {

void quiet_error_handler(const char*, int, const char*, int, const char*, ...) {}

// Times in microseconds. At 48,000 Hz a period is 960 frames, the capture buffer 9,600 frames (ten
// periods) and the playback buffer 3,840 (four periods); the device may settle on nearby values.
constexpr unsigned kPeriodUs = 20'000;
constexpr unsigned kCaptureBufferUs = 200'000;
constexpr unsigned kPlaybackBufferUs = 80'000;

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// Native-endian formats; I24 is 24 bits held in 4 bytes.
constexpr FormatPair kFormats[] = {
    {SampleFormat::I8, SND_PCM_FORMAT_S8},         {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::I24, SND_PCM_FORMAT_S24},       {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},         {SampleFormat::U16, SND_PCM_FORMAT_U16},
    {SampleFormat::U24, SND_PCM_FORMAT_U24},       {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},     {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8},  {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE},
};

// Returns nullopt for a format missing from the table, which configure reports as Unsupported.
std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
  for (const auto& p : kFormats)
    if (p.ours == f) return p.alsa;
  return std::nullopt;
}

std::optional<SampleFormat> from_alsa(snd_pcm_format_t f) {
  for (const auto& p : kFormats)
    if (p.alsa == f) return p.ours;
  if (f == SND_PCM_FORMAT_S24_3LE) return SampleFormat::I24;
  if (f == SND_PCM_FORMAT_U24_3LE) return SampleFormat::U24;
  return std::nullopt;
}

// Opening the default device through the sound server takes about seven descriptors at once (its
// socket, wake-up pipes, shared memory).
constexpr int kDescriptorsToOpen = 8;

// EMFILE or ENFILE when the process cannot have kDescriptorsToOpen more descriptors now, else 0.
int descriptor_shortage() {
  // The descriptors are held all at once, because the limit applies to how many are open together;
  // opening and closing them one by one would prove nothing.
  int fds[kDescriptorsToOpen];
  int taken = 0;
  int err = 0;
  for (; taken < kDescriptorsToOpen; ++taken) {
    fds[taken] = ::eventfd(0, EFD_CLOEXEC);
    if (fds[taken] < 0) {
      // Saved at once, since the close calls below may overwrite errno.
      err = errno;
      break;
    }
  }
  for (int i = 0; i < taken; ++i) ::close(fds[i]);
  // Any other eventfd failure says nothing about a shortage, so it counts as none.
  return err == EMFILE || err == ENFILE ? err : 0;
}

}  // namespace

std::string_view audio_error_description(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::DeviceNotAvailable: return "the requested audio device is no longer available";
    case AudioErrorKind::HostUnavailable: return "the sound server is not available";
    case AudioErrorKind::PermissionDenied: return "permission to use the audio device was denied";
    case AudioErrorKind::StreamInvalidated: return "the audio stream's configuration is no longer valid";
    case AudioErrorKind::DeviceBusy: return "the audio device is busy";
    case AudioErrorKind::Xrun: return "audio buffer overrun or underrun, recovered";
    case AudioErrorKind::Suspended: return "the audio device was suspended";
    case AudioErrorKind::InvalidArgument: return "invalid argument to the audio device";
    case AudioErrorKind::Unsupported: return "the audio device does not support the operation";
    case AudioErrorKind::Backend: return "audio device error";
  }
  // Reached only by a value outside the enumeration; the switch covers each named kind.
  return "audio device error";
}

bool audio_error_ends_stream(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::DeviceNotAvailable:
    case AudioErrorKind::HostUnavailable:
    case AudioErrorKind::PermissionDenied:
    case AudioErrorKind::StreamInvalidated: return true;
    default: return false;
  }
}

std::string AudioError::text() const {
  std::string out(audio_error_description(kind));
  if (!detail.empty()) out += ": " + detail;
  return out;
}

Error AudioError::to_error() const {
  if (detail.empty()) return Error(std::string(audio_error_description(kind)));
  return Error(std::string(audio_error_description(kind)), {detail});
}

// Expects the negative codes alsa-lib returns: -EPIPE is negated to EPIPE and becomes Xrun. A code
// without a case becomes Backend.
AudioErrorKind classify_alsa_error(int err, Direction dir) {
  switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return AudioErrorKind::DeviceNotAvailable;
    // The pulse plugin answers EIO once its server has gone; a disconnected card answers ENODEV.
    case EIO:
    case ECONNREFUSED:
    case ECONNRESET:
    case ESHUTDOWN: return AudioErrorKind::HostUnavailable;
    case EBADFD: return AudioErrorKind::StreamInvalidated;
    case EACCES:
    case EPERM: return AudioErrorKind::PermissionDenied;
    case EBUSY: return AudioErrorKind::DeviceBusy;
    case EPIPE: return AudioErrorKind::Xrun;
    case ESTRPIPE: return AudioErrorKind::Suspended;
    case EINVAL: return AudioErrorKind::InvalidArgument;
    case ENOSYS:
    case EOPNOTSUPP: return AudioErrorKind::Unsupported;
    default: (void)dir; return AudioErrorKind::Backend;
  }
}

AudioError alsa_error(int err, Direction dir) {
  // EPIPE is the same code for both directions, so the detail names which one happened;
  // snd_strerror would only give a general text.
  std::string detail = err == -EPIPE ? (dir == Direction::Capture ? "overrun" : "underrun") : snd_strerror(err);
  return AudioError{classify_alsa_error(err, dir), std::move(detail)};
}

AudioError alsa_open_error(int err, Direction dir) {
  // Probed right after the failure, while the shortage that caused it is likely to last; a
  // shortage found replaces err altogether.
  if (const int shortage = descriptor_shortage()) return alsa_error(-shortage, dir);
  return alsa_error(err, dir);
}

void silence_alsa_errors() {
  // The handler is global to alsa-lib, so it is installed once however many streams are opened.
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_error_handler); });
}

// The source is left with a null handle, so its destructor does not close the device that now
// belongs to this object.
PcmStream::PcmStream(PcmStream&& o) noexcept
    : pcm_(std::exchange(o.pcm_, nullptr)), dir_(o.dir_), config_(o.config_), period_frames_(o.period_frames_) {}

PcmStream::~PcmStream() {
  if (pcm_) {
    // Drop stops the device at once and discards pending frames, so closing does not wait for them
    // to play.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }
}

std::expected<PcmStream, AudioError> PcmStream::open_default(Direction dir) {
  silence_alsa_errors();
  snd_pcm_t* pcm = nullptr;
  const auto stream = dir == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  // Non-blocking mode makes reads and writes answer -EAGAIN instead of waiting. Both run loops
  // rely on it to get back to poll, where a stop or the deadline is noticed.
  if (int rc = snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK); rc < 0)
    return std::unexpected(alsa_open_error(rc, dir));
  return PcmStream(pcm, dir);
}

std::expected<StreamConfig, AudioError> PcmStream::default_config() {
  snd_pcm_hw_params_t* hw;
  // Allocated on the stack of this call: it is freed on return and must not be kept or released.
  snd_pcm_hw_params_alloca(&hw);
  if (int rc = snd_pcm_hw_params_any(pcm_, hw); rc < 0) return std::unexpected(alsa_error(rc, dir_));
  StreamConfig c;
  // The test calls leave hw unchanged, so each question is asked of the device's full range and
  // not of an earlier answer.
  if (snd_pcm_hw_params_test_channels(pcm_, hw, 2) == 0) {
    c.channels = 2;
  } else {
    unsigned min = 0;
    if (int rc = snd_pcm_hw_params_get_channels_min(hw, &min); rc < 0) return std::unexpected(alsa_error(rc, dir_));
    c.channels = min;
  }
  if (snd_pcm_hw_params_test_rate(pcm_, hw, 48'000, 0) == 0) {
    c.rate = 48'000;
  } else if (snd_pcm_hw_params_test_rate(pcm_, hw, 44'100, 0) == 0) {
    c.rate = 44'100;
  } else {
    snd_pcm_hw_params_t* probe;
    snd_pcm_hw_params_alloca(&probe);
    // Setting a rate narrows the parameter set, so it is done on a copy; hw stays whole for the
    // format tests below.
    snd_pcm_hw_params_copy(probe, hw);
    unsigned rate = 48'000;
    if (int rc = snd_pcm_hw_params_set_rate_near(pcm_, probe, &rate, nullptr); rc < 0)
      return std::unexpected(alsa_error(rc, dir_));
    c.rate = rate;
  }
  const std::vector<SampleFormat> preferred =
      dir_ == Direction::Capture
          ? std::vector{SampleFormat::I16, SampleFormat::F32, SampleFormat::I32, SampleFormat::U16, SampleFormat::U8,
                        SampleFormat::F64}
          : std::vector{SampleFormat::I16, SampleFormat::F32, SampleFormat::I32, SampleFormat::U16};
  for (SampleFormat f : preferred) {
    // The dereference holds because each format in the preferred lists has an entry in kFormats;
    // one added here needs an entry there too.
    if (snd_pcm_hw_params_test_format(pcm_, hw, *to_alsa(f)) == 0) {
      c.format = f;
      return c;
    }
  }
  // Goes through ALSA's own numbering, skipping formats the device refuses and those from_alsa
  // cannot name.
  for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
    const auto af = static_cast<snd_pcm_format_t>(f);
    if (snd_pcm_hw_params_test_format(pcm_, hw, af) != 0) continue;
    if (auto ours = from_alsa(af)) {
      c.format = *ours;
      return c;
    }
  }
  return std::unexpected(AudioError{AudioErrorKind::Unsupported, "no known sample format"});
}

// Narrows the full parameter set step by step and installs it with snd_pcm_hw_params. Access,
// format, channels and rate must be met exactly, and the first one refused ends the call with its
// error. Buffer and period times are only wishes.
std::expected<void, AudioError> PcmStream::configure(const StreamConfig& config) {
  auto fail_with = [&](int rc) { return std::unexpected(alsa_error(rc, dir_)); };
  const auto format = to_alsa(config.format);
  if (!format) return std::unexpected(AudioError{AudioErrorKind::Unsupported, "sample format"});
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (int rc = snd_pcm_hw_params_any(pcm_, hw); rc < 0) return fail_with(rc);
  if (int rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) return fail_with(rc);
  if (int rc = snd_pcm_hw_params_set_format(pcm_, hw, *format); rc < 0) return fail_with(rc);
  if (int rc = snd_pcm_hw_params_set_channels(pcm_, hw, config.channels); rc < 0) return fail_with(rc);
  if (int rc = snd_pcm_hw_params_set_rate(pcm_, hw, config.rate, 0); rc < 0) return fail_with(rc);
  unsigned buffer_us = dir_ == Direction::Capture ? kCaptureBufferUs : kPlaybackBufferUs;
  unsigned period_us = kPeriodUs;
  // The results are not checked: when a time cannot be set, the device's own choice stands. The
  // buffer is set first, so the period is fitted to it.
  snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, nullptr);
  // Installs the parameters and leaves the device prepared, the state from which it can be
  // started.
  if (int rc = snd_pcm_hw_params(pcm_, hw); rc < 0) return fail_with(rc);
  snd_pcm_uframes_t period = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  // Without a reported period, a fiftieth of a second is used, which matches kPeriodUs: 48,000 /
  // 50 = 960 frames. The run loops need a value above zero to size their blocks.
  period_frames_ = period > 0 ? period : config.rate / 50;
  if (dir_ == Direction::Playback) {
    // Playback starts once the buffer is full, not at the first frame (alsa-lib's default): a thread
    // kept from running then has the whole buffer to come back in, not a single block.
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (int rc = snd_pcm_sw_params_current(pcm_, sw); rc < 0) return fail_with(rc);
    // The maximum keeps the threshold at one frame or more should the buffer size be unknown and
    // still 0.
    if (int rc = snd_pcm_sw_params_set_start_threshold(pcm_, sw, std::max<snd_pcm_uframes_t>(buffer, 1)); rc < 0)
      return fail_with(rc);
    if (int rc = snd_pcm_sw_params(pcm_, sw); rc < 0) return fail_with(rc);
  }
  // Stored only after each required step has succeeded, so config() does not describe a refused
  // configuration.
  config_ = config;
  return {};
}

std::expected<void, AudioError> PcmStream::start_capture() {
  // Needed before run_capture, which reads only after poll reports data; a device that is not
  // running would never report any.
  if (int rc = snd_pcm_start(pcm_); rc < 0) return std::unexpected(alsa_error(rc, dir_));
  return {};
}

// Kinds that end the stream are returned without trying; the rest go to snd_pcm_recover, which
// deals with EINTR, EPIPE and ESTRPIPE and hands any other code back unchanged. The last argument
// keeps it from printing.
PcmStream::Fault PcmStream::recover_from(int err) {
  AudioError e = alsa_error(err, dir_);
  if (audio_error_ends_stream(e.kind)) return {std::move(e), false};
  int rc = snd_pcm_recover(pcm_, err, 1);
  // A capture device prepared again delivers nothing until it is started, and only delivered data
  // would wake the loop to read: it is restarted here. Playback restarts with its next writes.
  if (rc == 0 && dir_ == Direction::Capture && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) rc = snd_pcm_start(pcm_);
  if (rc == 0) return {std::move(e), true};
  // The fault itself is not recoverable, or the recovery failed: report what stopped the stream, so
  // an xrun, whose text says it was recovered, never stands for a failure.
  return {rc == err ? std::move(e) : alsa_error(rc, dir_), false};
}

void PcmStream::run_capture(int stop_fd, const std::function<void(std::span<const std::byte>)>& on_data,
                            const std::function<void(const AudioError&)>& on_error) {
  const std::size_t frame_bytes = config_.channels * sample_format_bytes(config_.format);
  // Room for four periods, so a reader that comes late catches up in fewer reads. With 960 frames
  // of stereo I16 (4 bytes a frame) that is 15,360 bytes.
  std::vector<std::byte> block(period_frames_ * 4 * frame_bytes);
  // The count may be a negative error code, which must not reach the vector size.
  const int n_pcm = std::max(snd_pcm_poll_descriptors_count(pcm_), 0);
  std::vector<pollfd> fds(static_cast<std::size_t>(n_pcm) + 1);
  // The stop descriptor takes slot 0 and the device's follow from slot 1, so polling a count of 1
  // leaves the device out.
  fds[0] = {stop_fd, POLLIN, 0};
  snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(n_pcm));
  bool alive = true;

  auto fault = [&](int err) {
    Fault f = recover_from(err);
    on_error(f.error);
    if (!f.goes_on) alive = false;
  };

  for (;;) {
    // Descriptors of a failed device could stay ready and make the loop spin, so they are no
    // longer polled.
    const nfds_t count = alive ? fds.size() : 1;  // a dead stream: wait only for the stop
    for (auto& f : fds) f.revents = 0;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event counts, not just POLLIN: closing the other end of a pipe shows up as POLLHUP,
    // which poll reports without being asked.
    if (fds[0].revents != 0) return;
    if (!alive) continue;
    unsigned short revents = 0;
    // A plugin's raw descriptor events need not mean what they say, so alsa-lib translates them
    // into the stream's own.
    if (int rc = snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, static_cast<unsigned>(n_pcm), &revents);
        rc < 0) {
      fault(rc);
      continue;
    }
    if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
      // The device reports trouble; reading tells which.
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) {
        fault(static_cast<int>(avail));
        continue;
      }
      // A disconnected device may still give a frame count, so the state is checked too; ENODEV is
      // a kind that ends the stream.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) {
        fault(-ENODEV);
        continue;
      }
    }
    if (!(revents & POLLIN)) continue;
    // Reads until the device has nothing left, so one wake-up empties what has gathered.
    for (;;) {
      const snd_pcm_sframes_t n =
          snd_pcm_readi(pcm_, block.data(), static_cast<snd_pcm_uframes_t>(block.size() / frame_bytes));
      if (n == -EAGAIN || n == 0) break;
      if (n < 0) {
        // Back to poll after a fault: a recovered device is already restarted, and a dead one must
        // not be read again.
        fault(static_cast<int>(n));
        break;
      }
      // The span points into block, which the next read overwrites, so the callback has to use or
      // copy the data before it returns.
      on_data(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n) * frame_bytes));
    }
  }
}

std::expected<void, AudioError> PcmStream::run_playback(
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(std::span<std::byte>, std::size_t frames)>& fill,
    const std::function<void(const AudioError&)>& on_error) {
  const std::size_t frame_bytes = config_.channels * sample_format_bytes(config_.format);
  std::vector<std::byte> block(period_frames_ * frame_bytes);
  const int n_pcm = std::max(snd_pcm_poll_descriptors_count(pcm_), 0);
  std::vector<pollfd> fds(static_cast<std::size_t>(n_pcm));
  snd_pcm_poll_descriptors(pcm_, fds.data(), static_cast<unsigned>(n_pcm));
  bool started = false;  // since the last prepare
  bool ever_started = false;
  bool alive = true;
  // A block filled but not yet taken by the device (the device was full, or an underrun refused it:
  // a refused write takes nothing, so no frame is lost).
  std::size_t held = 0;

  // Fills and writes blocks until the device takes no more, then makes sure it is started. Returns
  // 0, or the negative ALSA code for handle; held survives between calls, so a partly written
  // block continues where it stopped.
  auto write_some = [&]() -> int {
    for (;;) {
      if (held == 0) {
        fill(block, period_frames_);
        held = period_frames_;
      }
      // The unwritten frames are at the end of the block. With a period of 960 and 400 frames
      // taken, held is 560 and writing resumes at frame 400.
      const std::size_t offset = (period_frames_ - held) * frame_bytes;
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, block.data() + offset, held);
      if (n == -EAGAIN || n == 0) break;
      if (n < 0) return static_cast<int>(n);
      held -= static_cast<std::size_t>(n);
      // The write that fills the buffer starts the device (its start threshold is the whole buffer).
      if (!started && snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) started = ever_started = true;
    }
    // Reported full before its start threshold was reached: the device is started by hand.
    if (!started) {
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
        if (int rc = snd_pcm_start(pcm_); rc < 0) return rc;
      }
      started = ever_started = true;
    }
    return 0;
  };

  // An underrun can come at any write, the first ones included (the device drains while a loaded
  // machine keeps this thread from writing): it is recovered and the clip plays on from the block
  // the device refused. Only a stream that never started fails the playback; later faults are
  // reported and the time runs out in silence.
  auto handle = [&](int err) -> std::optional<AudioError> {
    // Returns an error only if run_playback must fail; otherwise the fault has been reported and
    // the loop carries on, playing or just waiting.
    Fault f = recover_from(err);
    if (!f.goes_on && !ever_started) return std::move(f.error);
    on_error(f.error);
    if (f.goes_on) {
      // Recovery leaves the device prepared again, so write_some has to watch for the next start.
      // ever_started stays as it is.
      started = false;
    } else {
      alive = false;
    }
    return std::nullopt;
  };

  // The first blocks are written before any polling, which fills the buffer and starts the device.
  if (int rc = write_some(); rc < 0) {
    if (auto failed = handle(rc)) return std::unexpected(std::move(*failed));
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    // The conversion cuts off fractions, so 0.4 ms would become 0 and poll would return at once,
    // over and over; the added 1 makes it a short wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (!alive) {
      ::poll(nullptr, 0, static_cast<int>(left));
      continue;
    }
    for (auto& f : fds) f.revents = 0;
    // A timeout or an interrupted wait goes back to the deadline check.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    unsigned short revents = 0;
    int rc = snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(n_pcm), &revents);
    // Error events go to write_some as well, because the write returns the exact code that
    // recover_from needs.
    if (rc >= 0 && (revents & (POLLOUT | POLLERR | POLLNVAL | POLLHUP))) rc = write_some();
    if (rc < 0) {
      if (auto failed = handle(rc)) return std::unexpected(std::move(*failed));
    }
  }
}

}  // namespace talvex::alsa
