#pragma once
// Recognition of a recording already in memory through one cloud stream: fixed chunks, optionally
// paced at real time, an error check every fifth chunk, then the wait for the final text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/cloud/cloud_session.h"

namespace talvex {

inline constexpr auto kBufferConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kBufferFinalWait = std::chrono::seconds(120);

struct CloudBufferResult {
  CloudFinal final;
  std::chrono::nanoseconds latency{0};  // from the last chunk handed over until the final text
};

// Partial texts with the time since the call began.
using PartialReport = Sender<std::pair<std::chrono::nanoseconds, std::string>>;

std::expected<CloudBufferResult, CloudError> cloud_transcribe_buffer(const std::string& url, const std::string& token,
                                                                     const std::string& lang,
                                                                     std::span<const float> samples,
                                                                     std::uint32_t chunk_ms, bool realtime,
                                                                     std::optional<PartialReport> partials,
                                                                     const CloudLink& link);

}  // namespace talvex
