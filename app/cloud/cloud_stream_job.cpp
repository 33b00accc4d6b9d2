/*
 * Carries one live recognition from token to final text and reports how it ended to the waiting
 * dictation. start_cloud_stream_job ties a job to its handle through a result channel, a stop flag
 * and a guarded error slot, then starts a thread on cloud_stream_job, which wraps run_job and
 * sends its outcome. run_job connects and forwards chunks until the audio channel ends, and only
 * then chooses between cancelling and waiting for the final text. Partial texts travel separately,
 * through the sink.
 */
#include "app/cloud/cloud_stream_job.h"

#include <cstdio>

#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"
#include "core/runtime/thread.h"

namespace talvex {

using Steady = std::chrono::steady_clock;

namespace {

long long whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::expected<CloudFinal, CloudError> run_job(CloudStreamJob& job) {
  const Instant t0 = Steady::now();
  auto token = job.token();
  if (!token) {
    const std::string text = token_failure_text(token.error());
    // A status of 0 means no answer came and counts as a network error; an answered refusal such
    // as 401 becomes a server error with the code "auth".
    if (token.error().status != 0) return std::unexpected(CloudError::server("auth", text));
    return std::unexpected(CloudError::net(text));
  }
  auto session = cloud_start(job.url, *token, job.lang, kLiveConnectTimeout, std::move(job.sink), job.link);
  if (!session) return std::unexpected(session.error());
  log_line("talvex: cloud connected in " + std::to_string(whole_ms(Steady::now() - t0)) + " ms");

  for (;;) {
    auto chunk = job.audio.recv();
    if (!chunk) break;  // the recording ended
    cloud_send_audio(*session, *chunk);
    if (auto err = cloud_poll(*session)) {
      // An error such as "in_use" goes out twice: here through the slot shared with the handle,
      // hence the lock, and again as the job's result. "busy" travels only in the result.
      if (!err->network && err->code != "server" && err->code != "busy") {
        std::lock_guard lock(*job.live_mu);
        *job.live_error = *err;
      }
      // Chunks still coming are dropped; releasing the session cancels the stream on the server.
      job.audio.close();
      return std::unexpected(*err);
    }
  }
  // The flag is read once, after the audio has ended. Whoever cancels must set it before closing
  // the audio, or the job may already be waiting for the final text.
  if (job.cancel_requested->load()) {
    cloud_cancel(std::move(*session));
    return std::unexpected(CloudError::net("cancelled"));
  }
  const Instant t1 = Steady::now();
  auto final = cloud_finish(std::move(*session), kLiveFinalWait);
  if (final) {
    char line[128];
    std::snprintf(line, sizeof line, "talvex: cloud final %.1fs audio, %lld ms after release", final->audio_s,
                  whole_ms(Steady::now() - t1));
    log_line(line);
  }
  return final;
}

}  // namespace

PartialSink partial_sink_for_dictation(AppHandle& app, std::shared_ptr<Shared> shared) {
  // The number is read once, when the sink is made. Reading it for each text would give a late one
  // the number of a newer dictation.
  const std::uint64_t dictation = shared->partial.with([](const Shared::PartialText& p) { return p.dictation; });
  // Only a raw pointer is kept, so the app handle must outlive the sink; the shared state is kept
  // alive by its own pointer.
  AppHandle* handle = &app;
  return std::make_shared<std::function<void(const std::string&)>>(
      [handle, shared = std::move(shared), dictation](const std::string& text) {
        set_partial_text(*handle, *shared, dictation, text);
      });
}

void cloud_stream_job(CloudStreamJob job) {
  // The dictation waits for exactly one outcome: a failure inside the job is one too.
  try {
    auto outcome = run_job(job);
    (void)job.result.send(std::move(outcome));
  } catch (const Panic& p) {
    (void)job.result.send(std::unexpected(CloudError::net(p.info().message)));
    throw;  // the thread's wrapper reports it
  } catch (const std::exception& e) {
    (void)job.result.send(std::unexpected(CloudError::net(e.what())));
  } catch (...) {
    // Whatever was thrown, the dictation learns of it now rather than after its whole wait; the
    // thread's wrapper still reports the odd throw.
    (void)job.result.send(std::unexpected(CloudError::net(exception_message(std::current_exception()))));
    throw;
  }
}

dictation::CloudJobHandle start_cloud_stream_job(Receiver<std::vector<float>> audio, std::string lang, TokenSource token,
                                                 PartialSink sink, std::string url, CloudLink link) {
  dictation::CloudJobHandle h;
  auto [tx, rx] = make_channel<std::expected<CloudFinal, CloudError>>();
  h.result = std::move(rx);
  // tx is copied rather than moved, so this function can still send the outcome if the thread does
  // not start.
  auto job = std::make_shared<CloudStreamJob>(CloudStreamJob{std::move(audio), tx, std::move(lang), std::move(token),
                                                             h.stop, h.error_mu, h.error_slot, std::move(sink),
                                                             std::move(url), std::move(link)});
  // The closure must be mutable to reset its captured pointer. The job is moved out first, so the
  // body can run only once.
  auto thread = try_spawn_thread(std::string(kCloudJobThreadName), [job]() mutable {
    CloudStreamJob j = std::move(*job);
    job.reset();
    cloud_stream_job(std::move(j));
  });
  if (!thread) (void)tx.send(std::unexpected(CloudError::net(thread.error().message)));
  return h;
}

}  // namespace talvex
