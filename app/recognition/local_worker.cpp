/*
 * Runs one dictation's recognition on its own thread: chunks are fed to the front end in arrival
 * order, and the closed channel triggers the finish that yields the text.
 */
#include "app/recognition/local_worker.h"

#include "core/runtime/panic.h"

namespace talvex {

LocalWorker spawn_local_worker(std::shared_ptr<Recognizer> recognizer, Receiver<SampleChunk> chunks) {
  LocalFrontEnd fe = local_frontend_new(std::move(recognizer));
  // Taken before `fe` is moved away; the handle and the front end then share one flag.
  auto stop = fe.stop;
  // The thread body must be copyable; the receiver is not, so both travel behind a pointer.
  struct Start {
    LocalFrontEnd fe;
    Receiver<SampleChunk> rx;
  };
  auto start = std::make_shared<Start>(Start{std::move(fe), std::move(chunks)});
  auto thread = try_spawn_thread(kLocalThreadName, [start] {
    // Moves out of the shared Start, so this body can run only once.
    return local_worker_main(std::move(start->fe), std::move(start->rx));
  });
  if (!thread) fatal("spawn local recognition thread");
  return LocalWorker{std::move(*thread), std::move(stop)};
}

Result<std::string> local_worker_main(LocalFrontEnd fe, Receiver<SampleChunk> chunks) {
  while (auto chunk = chunks.recv()) frontend_feed(fe, *chunk);
  return frontend_finish(std::move(fe));
}

Result<std::string> join_local_worker(LocalWorker worker) {
  // Two results are nested: the outer one fails when the thread crashed, the inner one carries
  // recognition's own text or error.
  auto r = worker.thread.join();
  if (!r) return fail("local recognition crashed");
  return std::move(*r);
}

}  // namespace talvex
