#pragma once
// One cloud recognition stream: the session handle the caller keeps, and the I/O thread
// "talvex-cloud-io" that owns the WebSocket, sends the queued audio once the server is ready, reads
// the server's messages and turns them into events.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/cloud/cloud_error.h"
#include "core/cloud/stream_messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/runtime/thread.h"

namespace talvex {

struct CloudCommand {
  enum class Kind { Audio, End, Cancel } kind = Kind::Audio;
  std::string bytes;  // PCM of an Audio command
};

// Ready, Final and Error messages of the server, or a failure of the stream.
using CloudEvent = std::variant<ServerMsg, CloudError>;

// Called on the I/O thread with every partial text.
using PartialSink = std::shared_ptr<std::function<void(const std::string&)>>;

inline constexpr std::string_view kCloudIoThreadName = "talvex-cloud-io";
inline constexpr auto kIdleSleep = std::chrono::milliseconds(2);
inline constexpr auto kDrainWindow = std::chrono::milliseconds(500);

// Where the stream goes and whom it trusts; the answer limit is shortened only by tests.
struct CloudLink {
  std::string roots_pem;
  std::chrono::nanoseconds answer_limit = std::chrono::seconds(120);
};

class CloudSession {
 public:
  CloudSession() = default;
  CloudSession(CloudSession&&) noexcept = default;
  CloudSession& operator=(CloudSession&& o) noexcept;
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;
  // Posts Cancel and lets the I/O thread end on its own; never waits for it.
  ~CloudSession();

  Sender<CloudCommand> commands;
  Receiver<CloudEvent> events;
  JoinHandle<void> io_thread;

 private:
  void release();
};

// Connects, sends the start message on the caller's thread and starts the I/O thread.
std::expected<CloudSession, CloudError> cloud_start(const std::string& url, const std::string& token,
                                                    const std::string& lang, std::chrono::nanoseconds connect_timeout,
                                                    PartialSink sink, const CloudLink& link);

// Converts and posts one chunk; never blocks.
void cloud_send_audio(CloudSession& session, std::span<const float> samples);
// The first error waiting, without waiting; ready and final events found on the way are dropped.
std::optional<CloudError> cloud_poll(CloudSession& session);
// Posts End and waits for the stream's outcome until the time-out.
std::expected<CloudFinal, CloudError> cloud_finish(CloudSession session, std::chrono::nanoseconds timeout);
void cloud_cancel(CloudSession session);

}  // namespace talvex
