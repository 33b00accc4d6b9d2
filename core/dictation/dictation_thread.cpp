#include "core/dictation/dictation_thread.h"

namespace talvex::dictation {

namespace {

// An action's turn in the gate; always granted without a gate.
class GatePass {
 public:
  explicit GatePass(DictationGate* gate) : gate_(gate && gate->enter() ? gate : nullptr), open_(!gate || gate_) {}
  ~GatePass() {
    if (gate_) gate_->leave();
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  explicit operator bool() const { return open_; }

 private:
  DictationGate* gate_;
  bool open_;
};

}  // namespace

void run_dictation(GestureSource& gestures, DictationPorts& ports, std::function<bool()> lone_modifier, Clock& clock,
                   DictationGate* gate) {
  DictationSession session(ports, clock);
  GestureLoop* loop_ptr = nullptr;
  DictationHooks hooks;
  hooks.lone_modifier = std::move(lone_modifier);
  hooks.periodic_checks = [&](GestureMachine& m) -> std::optional<DictationAction> {
    const GatePass pass(gate);
    if (!pass) return std::nullopt;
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
  hooks.execute = [&](DictationAction a, GestureMachine& m) {
    const GatePass pass(gate);
    if (!pass) {
      m.force_idle();  // the process is ending: no new dictation starts
      return;
    }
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
