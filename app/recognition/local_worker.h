#pragma once
// One "talvex-local" thread per local dictation: it takes the recorder's 16 kHz chunks until the
// channel closes, recognises segments as they finish, and ends with the dictation's text.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/recognition/local_frontend.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/channel.h"
#include "core/runtime/error.h"
#include "core/runtime/thread.h"

namespace talvex {

using SampleChunk = std::vector<float>;

struct LocalWorker {
  JoinHandle<Result<std::string>> thread;
  // Set to abandon the dictation: nothing more is decoded, the thread ends when the channel closes.
  // Dropping the handle without joining leaves the thread to finish on its own.
  std::shared_ptr<std::atomic<bool>> stop;
};

inline constexpr char kLocalThreadName[] = "talvex-local";

// Stops the process ("spawn local recognition thread") when the thread cannot start.
LocalWorker spawn_local_worker(std::shared_ptr<Recognizer> recognizer, Receiver<SampleChunk> chunks);
Result<std::string> local_worker_main(LocalFrontEnd fe, Receiver<SampleChunk> chunks);
// The joined text, or "local recognition crashed" when the thread ended by a failure.
Result<std::string> join_local_worker(LocalWorker worker);

}  // namespace talvex
