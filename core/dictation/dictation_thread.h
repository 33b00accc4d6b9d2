#pragma once
// The body of talvex-dictation: the gesture loop feeding the dictation session.
#include <functional>

#include "core/dictation/dictation_session.h"
#include "core/hotkey/gesture_loop.h"

namespace talvex::dictation {

// Runs until the gesture source closes. lone_modifier tells whether the current dictation key is a
// lone modifier (asked when a Press arrives).
void run_dictation(GestureSource& gestures, DictationPorts& ports, std::function<bool()> lone_modifier,
                   Clock& clock = system_clock());

}  // namespace talvex::dictation
