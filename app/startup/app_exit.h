#pragma once
// The final exit, however it was asked for (SIGTERM, the tray's Quit, the restart into an installed
// update): every way out ends in the shell's exit event, which runs this once.
#include <chrono>

#include "app/state/shared.h"

namespace talvex {

// How long the exit waits for a dictation that is being finished (recognised, pasted, saved) and
// for saved dictations being recognised again: the cloud's answer alone may take 25 s.
inline constexpr std::chrono::seconds kExitDictationWait{30};

inline constexpr const char* kLogExitDictationUnderWay = "talvex: exit: a dictation under way did not end in time";

// No new dictation or recognition of a saved one starts; those being finished may end (all within
// dictation_wait). Then the history records kept in memory are written (each that cannot be logs
// why, as does a save that fails later still), the error counts are written to
// errors.json, the clipboard goes to a holder process, and the tray goes. A dictation still
// recording is left as it is: the next start finds it interrupted.
void tidy_up_at_exit(Shared& shared, std::chrono::milliseconds dictation_wait = kExitDictationWait);

}  // namespace talvex
