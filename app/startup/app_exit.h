#pragma once
// The final exit, however it was asked for (SIGTERM, the tray's Quit, the restart into an installed
// update): every way out ends in the shell's exit event, which runs this once.
#include <chrono>

#include "app/state/shared.h"

namespace talvex {

// How long the exit waits for a dictation that is being finished (recognised, pasted, saved): the
// cloud's answer alone may take 25 s.
inline constexpr std::chrono::seconds kExitDictationWait{30};

inline constexpr const char* kLogExitDictationUnderWay = "talvex: exit: the dictation under way did not end in time";

// No new dictation starts; the one being finished may end (up to dictation_wait). Then the history
// records kept in memory are written (each that cannot be logs why), the error counts are written to
// errors.json, the clipboard goes to a holder process, and the tray goes. A dictation still
// recording is left as it is: the next start finds it interrupted.
void tidy_up_at_exit(Shared& shared, std::chrono::milliseconds dictation_wait = kExitDictationWait);

}  // namespace talvex
