#pragma once
// The body of talvex-dictation: the gesture loop feeding the dictation session.
#include <functional>

#include "core/dictation/dictation_gate.h"
#include "core/dictation/dictation_session.h"
#include "core/hotkey/gesture_loop.h"

namespace talvex::dictation {

// Runs until the gesture source closes. lone_modifier tells whether the current dictation key is a
// lone modifier (asked when a Press arrives). With a gate, every action and every round of periodic
// checks runs inside it; once it is closed nothing more is done, not even an action's log line (a
// dictation still recording stays as it is for the process's end).
void run_dictation(GestureSource& gestures, DictationPorts& ports, std::function<bool()> lone_modifier,
                   Clock& clock = system_clock(), DictationGate* gate = nullptr);

}  // namespace talvex::dictation
