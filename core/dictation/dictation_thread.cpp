#include "core/dictation/dictation_thread.h"

namespace talvex::dictation {

void run_dictation(GestureSource& gestures, DictationPorts& ports, std::function<bool()> lone_modifier, Clock& clock,
                   DictationGate* gate) {
  DictationSession session(ports, clock);
  GestureLoop* loop_ptr = nullptr;
  DictationHooks hooks;
  hooks.lone_modifier = std::move(lone_modifier);
  hooks.periodic_checks = [&](GestureMachine& m) -> std::optional<DictationAction> {
    const DictationGate::Pass pass(gate);
    if (gate && !pass) return std::nullopt;
    CheckResult r = session.periodic_checks(m.state() == GestureState::Held);
    if (r.force_idle) m.force_idle();
    switch (r.action) {
      case CheckAction::Finish: return DictationAction::FinishRecording;
      case CheckAction::Cancel: return DictationAction::CancelRecording;
      case CheckAction::None: break;
    }
    return std::nullopt;
  };
  hooks.checks_idle = [&] { return !session.active() && !ports.esc_hint(); };
  hooks.in_turn = [&](const std::function<void()>& action) {
    const DictationGate::Pass pass(gate);
    if (gate && !pass) {
      loop_ptr->machine().force_idle();  // the process is ending: no new dictation starts
      return;
    }
    action();
  };
  hooks.execute = [&](DictationAction a, GestureMachine& m) {
    if (a != DictationAction::HandsFree) session.clear_esc_hint();
    switch (a) {
      case DictationAction::StartRecording:
      case DictationAction::StartHandsFree:
        if (!session.start(a == DictationAction::StartHandsFree)) m.force_idle();
        break;
      case DictationAction::HandsFree:
        session.hands_free();
        break;
      case DictationAction::EscWarning:
        session.esc_warning();
        break;
      case DictationAction::DiscardRecording:
        session.discard();
        break;
      case DictationAction::CancelRecording:
        session.cancel();
        break;
      case DictationAction::FinishRecording:
        session.finish();
        // Keys pressed while the dictation was being finished never start a new one.
        loop_ptr->drain();
        m.force_idle();
        break;
    }
  };
  GestureLoop loop(gestures, std::move(hooks), clock);
  loop_ptr = &loop;
  loop.run();
}

}  // namespace talvex::dictation
