#pragma once
// A saved dictation recognised once more with the engine chosen now, its history entry rewritten
// with the outcome. The command history_retry runs it on a detached thread of its own, inside the
// dictation gate, so that the exit waits for it; the page follows through the "history" event with
// the entry's id.
#include <memory>
#include <string>
#include <vector>

#include "app/cloud/token_source.h"
#include "core/cloud/cloud_session.h"
#include "core/history/entry.h"

namespace talvex {

class AppHandle;
struct Shared;

inline constexpr std::uint32_t kRetryChunkMs = 200;

// The cloud as the worker reaches it: the token, the stream's address and its trust anchors.
struct RetryCloud {
  TokenSource token;
  std::string url;
  CloudLink link;
};

// Recognises, post-processes, saves the entry, emits "history" with its id and refreshes the tray.
// Every failure ends as a failed entry; nothing escapes. An entry deleted meanwhile is not saved:
// the outcome is dropped with a log line.
void recognise_again(AppHandle& app, std::shared_ptr<Shared> shared, Entry entry, std::vector<float> samples,
                     const RetryCloud& cloud);

}  // namespace talvex
