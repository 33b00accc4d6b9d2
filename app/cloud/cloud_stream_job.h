#pragma once
// The live cloud stream of one dictation, on its own thread "talvex-cloud-job": the token, the
// connection, every recorded chunk sent as it arrives, an error check after each, and at the end of
// the recording the wait for the final text. Server errors other than "server" and "busy" are
// published at once, so the dictation can stop a recording the cloud refuses ("in_use").
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/token_source.h"
#include "core/cloud/cloud_session.h"
#include "core/dictation/dictation_ports.h"
#include "core/runtime/channel.h"

namespace talvex {

class AppHandle;
struct Shared;

inline constexpr std::string_view kCloudJobThreadName = "talvex-cloud-job";
inline constexpr auto kLiveConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kLiveFinalWait = std::chrono::seconds(20);

struct CloudStreamJob {
  Receiver<std::vector<float>> audio;
  Sender<std::expected<CloudFinal, CloudError>> result;
  std::string lang;
  TokenSource token;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<std::mutex> live_mu;
  std::shared_ptr<std::optional<CloudError>> live_error;
  PartialSink sink;
  std::string url;
  CloudLink link;
};

// The partial texts of the dictation starting now, for the page. Each carries the dictation's number,
// so a text that arrives after the dictation ended is refused instead of reaching the page.
PartialSink partial_sink_for_dictation(AppHandle& app, std::shared_ptr<Shared> shared);

// The job's body; ends after its one outcome is on the result queue.
void cloud_stream_job(CloudStreamJob job);

// Starts the job on "talvex-cloud-job" and returns the dictation's handle of it. A thread that
// cannot be started gives a handle whose outcome is that failure.
dictation::CloudJobHandle start_cloud_stream_job(Receiver<std::vector<float>> audio, std::string lang, TokenSource token,
                                                 PartialSink sink, std::string url, CloudLink link);

}  // namespace talvex
