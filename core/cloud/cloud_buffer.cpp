/*
 * Runs a whole recording through one cloud session: cloud_start, the chunks in order, then
 * cloud_finish, which takes the session over. An error met while sending ends the call early. The
 * partials' times and the pacing both count from one instant taken before connecting.
 */
#include "core/cloud/cloud_buffer.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace talvex {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

std::expected<CloudBufferResult, CloudError> cloud_transcribe_buffer(const std::string& url, const std::string& token,
                                                                     const std::string& lang,
                                                                     std::span<const float> samples,
                                                                     std::uint32_t chunk_ms, bool realtime,
                                                                     std::optional<PartialReport> partials,
                                                                     const CloudLink& link) {
  const Instant t0 = Steady::now();
  PartialSink sink;
  if (partials) {
    struct Report {
      std::mutex mu;
      PartialReport tx;
    };
    // Shared with the sink, because the detached I/O thread may still hold and call it after an
    // early return from here.
    auto report = std::make_shared<Report>();
    report->tx = std::move(*partials);
    sink = std::make_shared<std::function<void(const std::string&)>>([report, t0](const std::string& text) {
      const nanoseconds elapsed = std::max(nanoseconds::zero(), nanoseconds(Steady::now() - t0));
      std::lock_guard lock(report->mu);
      (void)report->tx.send({elapsed, text});
    });
  }
  auto session = cloud_start(url, token, lang, kBufferConnectTimeout, std::move(sink), link);
  if (!session) return std::unexpected(session.error());

  // 16 samples per millisecond at 16 kHz: chunk_ms 100 gives 1600. The floor of 1 keeps chunk_ms 0
  // from looping forever.
  const std::size_t chunk = std::max<std::size_t>(1, std::size_t{chunk_ms} * 16);
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < samples.size(); ++i) {
    const std::size_t n = std::min(chunk, samples.size() - offset);
    cloud_send_audio(*session, samples.subspan(offset, n));
    offset += n;
    // Waits for absolute times, so sending delays do not add up; chunks that fell due while
    // connecting go out at once.
    if (realtime) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(std::uint64_t{chunk_ms} * (i + 1)));
    if (i % 5 == 0) {
      if (auto err = cloud_poll(*session)) return std::unexpected(*err);  // the session's release cancels the stream
    }
  }
  const Instant t1 = Steady::now();
  auto final = cloud_finish(std::move(*session), kBufferFinalWait);
  if (!final) return std::unexpected(final.error());
  return CloudBufferResult{std::move(*final), std::max(nanoseconds::zero(), nanoseconds(Steady::now() - t1))};
}

}  // namespace talvex
