/*
 * Plays mono float buffers on the default output, keeping the caller apart from the device by two
 * threads. play_cue decodes a clip and queues it; the loop in sound_thread_main takes requests in
 * order and hands each to a fresh thread, which runs the player and answers over a reply channel.
 * play_samples is the default player: it opens the device, adapts the rate and supplies frames
 * from a callback until a deadline. The loop ends once the queue has no sender left.
 */
#include "app/audio/sound.h"

#include "app/audio/alsa_stream.h"
#include "core/audio/resampler.h"
#include "core/audio/sample_format.h"
#include "core/log/applog.h"
#include "core/runtime/thread.h"

namespace talvex {

namespace {

// Raising the rate to at least 1 keeps a zero rate from dividing by zero. 24,000 samples at 48,000
// Hz give 500,000,000 ns.
std::chrono::nanoseconds buffer_length(std::size_t samples, std::uint32_t rate) {
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<long double>(samples) * 1e9L / std::max<std::uint32_t>(rate, 1)));
}

void sound_thread_main(Receiver<SoundRequest> rx, const SamplePlayer& player) {
  bool failure_logged = false;
  for (;;) {
    auto req = rx.recv();
    if (!req) return;  // every sender is gone
    if (!req->samples || req->samples->empty()) continue;
    const auto expected = buffer_length(req->samples->size(), req->rate);

    auto [reply_tx, reply_rx] = make_reply<Result<void>>();
    auto reply = std::make_shared<Sender<Result<void>>>(std::move(reply_tx));
    std::optional<Error> error;
    // Captured by value because this thread can outlive the loop's turn: after a timeout the loop
    // moves on while the player may still be using the samples.
    auto cue = try_spawn_thread("talvex-cue", [reply, samples = req->samples, rate = req->rate, player] {
      auto result = player(*samples, rate);
      reply->send(std::move(result));
      reply->reset();
    });
    if (!cue) {
      error = cue.error();
    } else {
      cue->detach();
      // One second of samples is waited for at most 3 s. Running out of time ends only the wait,
      // not the detached thread.
      auto got = reply_rx.recv_timeout(expected + kCueHangMargin);
      if (!got) error = Error("sound output hung");
      else if (!*got) error = got->error();
    }
    if (error && !failure_logged) {
      log_line("talvex: sound unavailable: " + error->full());
      failure_logged = true;
    }
  }
}

}  // namespace

Result<void> play_samples(const std::vector<float>& samples, std::uint32_t rate) {
  using alsa::AudioErrorKind;
  auto pcm = alsa::PcmStream::open_default(alsa::Direction::Playback);
  if (!pcm) {
    const auto kind = pcm.error().kind;
    if (kind == AudioErrorKind::DeviceNotAvailable || kind == AudioErrorKind::HostUnavailable)
      return fail("no output device");
    return std::unexpected(pcm.error().to_error());
  }
  auto config = pcm->default_config();
  if (!config) return std::unexpected(config.error().to_error());
  std::vector<float> out;
  // The zero check also guards the division below. 24,000 samples at 24,000 Hz on a 48,000 Hz
  // device become 48,000; the product is taken in 64 bits before dividing.
  if (!samples.empty() && rate != config->rate && rate != 0) {
    const auto len = static_cast<std::size_t>(static_cast<std::uint64_t>(samples.size()) * config->rate / rate);
    out = resample_linear(samples, rate, config->rate, len);
  } else {
    out = samples;
  }
  if (!is_output_format(config->format))
    return fail("output format " + std::string(sample_format_name(config->format)));
  if (auto built = pcm->configure(*config); !built) return std::unexpected(built.error().to_error());

  // Uses the resampled length with the device's rate, so the duration matches the source: 48,000
  // samples at 48,000 Hz end after 1.12 s, tail included.
  const auto deadline = std::chrono::steady_clock::now() + buffer_length(out.size(), config->rate) + kCueTail;
  std::size_t pos = 0;
  const std::size_t channels = config->channels;
  const SampleFormat format = config->format;
  auto played = pcm->run_playback(
      deadline,
      [&](std::span<std::byte> block, std::size_t frames) {
        fill_output_frames(out, pos, block, frames, channels, format);
      },
      [](const alsa::AudioError& e) { log_sound_stream_error(e.text()); });
  if (!played) return std::unexpected(played.error().to_error());
  return {};
}

Sender<SoundRequest> spawn_sound_thread(SamplePlayer player) {
  auto [tx, rx] = make_channel<SoundRequest>();
  auto shared_rx = std::make_shared<Receiver<SoundRequest>>(std::move(rx));
  // The closure's call operator is const, so the receiver sits behind a pointer to be movable out
  // of it. The body can therefore run only once.
  auto spawned = try_spawn_thread("talvex-sound", [shared_rx, player = std::move(player)] {
    sound_thread_main(std::move(*shared_rx), player);
  });
  if (!spawned) fatal("spawn sound thread");
  spawned->detach();
  return std::move(tx);
}

void play_cue(const Sender<SoundRequest>& sound, SoundSet set, Cue cue) {
  if (set == SoundSet::Off) return;
  log_line("talvex: sound " + std::string(cue_name(cue)) + " (" + std::string(sound_set_log_name(set)) + ")");
  auto samples = std::make_shared<const std::vector<float>>(pcm16_to_f32(cue_clip(set, cue)));
  sound.send(SoundRequest{std::move(samples), kCueClipRate});
}

}  // namespace talvex
