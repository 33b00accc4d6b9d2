/*
 * Answers questions about the shared state: which phase to fall back to, how many threads
 * recognition gets, whether dictation rests. Members are read one after another, each under its
 * own lock, so an answer can mix two moments.
 */
#include "app/state/shared.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace talvex {

void set_phase(AppHandle& app, Shared& shared, Phase phase) {
  shared.phase.set(phase);
  app.refresh_tray();
}

Phase engine_readiness(const Shared& shared) {
  // A loaded recognizer wins over the model's status, so a download running beside it does not
  // hide a usable engine.
  if (shared.current_recognizer()) return Phase::Ready;
  return shared.model.with([](const ModelStatus& m) {
    if (m.downloading) return Phase::Downloading;
    if (m.present && !m.error) return Phase::Loading;
    return Phase::NoModel;
  });
}

std::uint64_t recognition_threads_for(std::optional<std::uint64_t> setting, unsigned processors) {
  if (setting) return *setting;
  // 12 processors give 6, capped to 4. With 1 processor, or 0 after a failed affinity call, the
  // half is 0 and becomes 1.
  std::uint64_t n = std::min<std::uint64_t>(processors / 2, 4);
  return n == 0 ? 1 : n;
}

std::uint64_t recognition_threads(const Shared& shared) {
  auto setting = shared.settings.with([](const Settings& s) { return s.threads; });
  cpu_set_t set;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  return recognition_threads_for(setting, n);
}

void play_cue_from_settings(const Shared& shared, Cue cue) {
  const SoundSet set = shared.settings.with([](const Settings& s) { return s.sound_set; });
  play_cue(shared.sound_tx, set, cue);
}

bool dictation_idle(const Shared& shared) {
  Phase p = shared.phase.get();
  return p == Phase::NoModel || p == Phase::Downloading || p == Phase::Loading || p == Phase::Ready;
}

}  // namespace talvex
