/*
 * Takes a model folder to a published, ready recogniser, or to a phase and message that say why
 * not. load_model first claims the single load turn, then checks the files, creates the engine
 * under the guard file and reports through the hooks. The turn is process-wide state behind one
 * mutex and condition variable, and it is held until load_model returns. On each outcome the hooks
 * run in a fixed order: the model status changes before the phase that makes it visible.
 */
#include "app/recognition/model_loader.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "app/recognition/local_engine.h"
#include "core/log/applog.h"
#include "core/model/model_files.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

// Guards the two values below; the condition variable signals the end of a running load.
std::mutex g_load_mu;
std::condition_variable g_load_cv;
bool g_load_running = false;
std::size_t g_load_waiting = 0;

// Marks the running load; its end wakes the loads that joined it, also when it ends by a failure.
class LoadTurn {
 public:
  // False when another load ran, and has now ended.
  bool acquire() {
    std::unique_lock lock(g_load_mu);
    if (!g_load_running) {
      g_load_running = owner_ = true;
      return true;
    }
    ++g_load_waiting;
    // The predicate is tested again after each wake-up, so a waiter that finds yet another load
    // already started waits for that one too.
    g_load_cv.wait(lock, [] { return !g_load_running; });
    --g_load_waiting;
    return false;
  }
  ~LoadTurn() {
    // A load that merely waited must not clear the mark, which may by now belong to another load.
    if (!owner_) return;
    {
      std::lock_guard lock(g_load_mu);
      g_load_running = false;
    }
    // Notified after the lock is released, so woken loads do not run straight into a held mutex.
    g_load_cv.notify_all();
  }

 private:
  bool owner_ = false;
};

double seconds_since(Clock& clock, Instant start) {
  return std::chrono::duration<double>(clock.now() - start).count();
}

std::string format_seconds(const char* fmt, double s) {
  char buf[160];
  // `fmt` must hold exactly one conversion for a double; with "%.1fs", 12.34 becomes "12.3s".
  // Longer text is cut to the buffer.
  std::snprintf(buf, sizeof buf, fmt, s);
  return buf;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so an error that itself contains "{error}" is not
  // expanded again. `what` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::size_t model_loads_waiting() {
  std::lock_guard lock(g_load_mu);
  return g_load_waiting;
}

void load_model(const ModelSpec& spec, const std::filesystem::path& folder, const ModelLoadHooks& hooks,
                Clock& clock) {
  // Held until the function returns, hooks included; a hook calling load_model would wait for its
  // own caller for ever.
  LoadTurn turn;
  if (!turn.acquire()) return;

  if (!model_installed(spec, folder)) {
    hooks.set_phase(Phase::NoModel);
    return;
  }
  hooks.set_phase(Phase::Loading);

  const std::filesystem::path guard = folder / kLoadingGuardFile;
  // Read before the guard is written again below, since only a leftover from an earlier load may
  // force the full check.
  const bool force = ::access(guard.c_str(), F_OK) == 0;
  if (force) log_line("talvex: the previous model load did not return: checking every file");

  const Instant verify_start = clock.now();
  auto bad = verify_model(spec, folder, force);
  if (!bad) {
    // A check that could not be carried out does not stop the load; the library still gets to try
    // the files.
    log_line("talvex: model files could not be checked: " + bad.error().full());
  } else if (!bad->empty()) {
    std::string names;
    for (const auto& n : *bad) names += (names.empty() ? "" : ", ") + n;
    log_line("talvex: model damaged: " + names + " (deleted, download again)");
    hooks.count_error(kErrorModelDamaged);
    ::unlink(guard.c_str());
    // The guard was removed just above, so the load after a fresh download does not start with a
    // forced check.
    hooks.update_model_status(ModelStatusChange{false, hooks.ui_text(kModelDamagedKey)});
    hooks.set_phase(Phase::NoModel);
    hooks.open_main_window();
    return;
  } else {
    log_line(format_seconds("talvex: model files verified in %.1fs", seconds_since(clock, verify_start)));
  }

  const std::string shown = utf8_lossy(folder.string());
  log_line("talvex: loading model from " + shown);
  const Instant load_start = clock.now();
  // The guard must be on disk before the library runs: it may end the process.
  if (int fd = ::open(guard.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
  // The guard is removed right after this call, before its result is examined: an ordinary error
  // also counts as having returned.
  auto engine = create_local_recognizer(spec, folder, hooks.recognition_threads(),
                                        hooks.speech_library ? hooks.speech_library : SpeechLibraryOpener(speech_library));
  ::unlink(guard.c_str());
  log_line(format_seconds("talvex: model load returned after %.1fs", seconds_since(clock, load_start)));

  if (!engine) {
    const std::string error = engine.error().full();
    log_line("talvex: model load failed: " + error);
    hooks.count_error(kErrorModelLoad);
    // `present` is left as it is, because a failed load does not show that the files are gone.
    hooks.update_model_status(
        ModelStatusChange{std::nullopt, replace_all(hooks.ui_text(kModelLoadFailedKey), "{error}", error)});
    hooks.set_phase(Phase::NoModel);
    // The window opens only when no cloud recognition can stand in, unlike the damaged case above,
    // which opens it regardless.
    if (!hooks.cloud_usable()) hooks.open_main_window();
    return;
  }

  // The engine and `present` are in place before the phase says ready, so the refresh that comes
  // with the phase already shows a usable engine.
  hooks.publish(std::shared_ptr<Recognizer>(std::move(*engine)));
  hooks.update_model_status(ModelStatusChange{true, std::nullopt});
  hooks.set_phase(Phase::Ready);
  log_line("talvex: ready (" + spec.id + ", " + std::to_string(hooks.recognition_threads()) + " threads)");
}

}  // namespace talvex
