/*
 * Drives a GestureMachine with instants the tests make up, so timing limits are checked to the
 * millisecond without waiting. The machine has no clock of its own here: the caller passes the
 * time with each event and calls handle_deadline itself, which is what moves a held lone modifier
 * from Pending to Held. The table test replays scripted steps and compares action and state after
 * each one. The remaining tests cover what the table's rows do not look at: the flag of the
 * starting press, the deadline and hint accessors, and the life of the Esc hint across dictations.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/hotkey/gesture.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

using enum DictationAction;
using S = GestureState;
using enum HotkeyEvent;

// One step of a scenario: at t ms after the start, a gesture (or the deadline check), the action
// expected and the state afterwards.
struct Step {
  // Counted from kT0, not from the previous step, so a smaller number than the step before makes
  // time run backwards, as the last scenario does with 1000 and then 900.
  int ms;
  std::optional<HotkeyEvent> event;  // none: handle_deadline
  // Empty means that the call must return no action; the state may still change.
  std::optional<DictationAction> action;
  GestureState state;
};

struct Scenario {
  std::string name;
  // Passed with each event of the scenario. True makes the first Press wait in Pending, false
  // makes it start recording at once.
  bool lone;
  std::vector<Step> steps;
};

// Both sides of the comparison go through this, so a failure prints action names, or "nothing" for
// an empty result.
std::string show(std::optional<DictationAction> a) {
  return a ? std::string(dictation_action_name(*a)) : "nothing";
}

const Instant kT0 = Instant(1h);

}  // namespace

TEST(Gesture, TransitionTable) {
  // An empty event, so that a row of the table reads as a deadline check.
  const std::optional<HotkeyEvent> kDeadline;
  // The rows pin both sides of the limits, counted from the Press. The deadline includes 200 ms:
  // 199 does nothing, 200 starts. A tap must be shorter than 300 ms: a release at 250 goes
  // hands-free, one at 300 does not. Another key discards a lone modifier's recording at 999 ms
  // but not at 1000, and cancels a key with modifiers at 250 ms but not at 300. Two Esc 2000 ms
  // apart cancel; 2500 ms apart, the second only warns again.
  std::vector<Scenario> scenarios = {
      {"lone modifier tapped", true,
       {{0, Press, {}, S::Pending}, {150, Release, StartHandsFree, S::HandsFree}}},
      {"lone modifier held past 200 ms", true,
       {{0, Press, {}, S::Pending}, {199, kDeadline, {}, S::Pending}, {200, kDeadline, StartRecording, S::Held},
        {2000, Release, FinishRecording, S::Idle}}},
      {"lone modifier, release after the deadline but within 300 ms", true,
       {{0, Press, {}, S::Pending}, {200, kDeadline, StartRecording, S::Held}, {250, Release, HandsFree, S::HandsFree}}},
      {"lone modifier release in Pending later than 300 ms", true,
       {{0, Press, {}, S::Pending}, {300, Release, {}, S::Idle}}},
      {"shortcut chord before the deadline", true,
       {{0, Press, {}, S::Pending}, {120, OtherKey, {}, S::Idle}, {130, Press, {}, S::Idle},
        {300, kDeadline, {}, S::Idle}, {400, Release, {}, S::Idle}, {500, Press, {}, S::Pending}}},
      {"chord after the start discards", true,
       {{0, Press, {}, S::Pending}, {200, kDeadline, StartRecording, S::Held}, {600, OtherKey, DiscardRecording, S::Idle},
        {700, Release, {}, S::Idle}}},
      {"chord at 999 ms still discards", true,
       {{0, Press, {}, S::Pending}, {200, kDeadline, StartRecording, S::Held}, {999, OtherKey, DiscardRecording, S::Idle}}},
      {"other key after 1 s changes nothing", true,
       {{0, Press, {}, S::Pending}, {200, kDeadline, StartRecording, S::Held}, {1000, OtherKey, {}, S::Held},
        {1200, OtherKey, {}, S::Held}}},
      {"key with modifiers starts at once, other key cancels", false,
       {{0, Press, StartRecording, S::Held}, {250, OtherKey, CancelRecording, S::Idle}}},
      {"key with modifiers, other key at 300 ms", false,
       {{0, Press, StartRecording, S::Held}, {300, OtherKey, {}, S::Held}, {400, OtherKey, {}, S::Held}}},
      {"held key tapped goes hands-free, then pressed and released again", false,
       {{0, Press, StartRecording, S::Held}, {250, Release, HandsFree, S::HandsFree}, {3000, Press, {}, S::HandsFreeKeyDown},
        {3100, OtherKey, {}, S::HandsFreeKeyDown}, {3200, Release, FinishRecording, S::Idle}}},
      {"auto-repeat presses are ignored", false,
       {{0, Press, StartRecording, S::Held}, {30, Press, {}, S::Held}, {60, Press, {}, S::Held},
        {2000, Release, FinishRecording, S::Idle}}},
      {"release in Idle only clears the key", false, {{0, Release, {}, S::Idle}, {10, Press, StartRecording, S::Held}}},
      {"Esc and OtherKey in Idle", false, {{0, Esc, {}, S::Idle}, {10, OtherKey, {}, S::Idle}}},
      {"Esc is ignored in Pending", true, {{0, Press, {}, S::Pending}, {50, Esc, {}, S::Pending}}},
      {"double Esc at 1.9 s cancels", false,
       {{0, Press, StartRecording, S::Held}, {1000, Esc, EscWarning, S::Held}, {2900, Esc, CancelRecording, S::Idle}}},
      {"double Esc at exactly 2.0 s cancels", false,
       {{0, Press, StartRecording, S::Held}, {1000, Esc, EscWarning, S::Held}, {3000, Esc, CancelRecording, S::Idle}}},
      {"second Esc at 2.5 s warns again, the third within 2 s cancels", false,
       {{0, Press, StartRecording, S::Held}, {1000, Esc, EscWarning, S::Held}, {3500, Esc, EscWarning, S::Held},
        {5400, Esc, CancelRecording, S::Idle}}},
      {"Esc rule in hands-free states", true,
       {{0, Press, {}, S::Pending}, {100, Release, StartHandsFree, S::HandsFree}, {500, Esc, EscWarning, S::HandsFree},
        {600, Press, {}, S::HandsFreeKeyDown}, {700, Esc, CancelRecording, S::Idle}}},
      {"a clock that steps back counts as no time", false,
       {{1000, Press, StartRecording, S::Held}, {900, Release, HandsFree, S::HandsFree}}},
  };
  for (const auto& sc : scenarios) {
    // Each scenario needs a fresh machine, since state, key and Esc hint carry over from step to
    // step.
    GestureMachine m;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& st = sc.steps[i];
      Instant now = kT0 + std::chrono::milliseconds(st.ms);
      auto got = st.event ? m.handle_event(*st.event, sc.lone, now) : m.handle_deadline(now);
      EXPECT_EQ(show(got), show(st.action)) << sc.name << ", step " << i;
      // Checked even when no action is expected, because a silent step can still move the machine:
      // the chord at 120 ms returns nothing but goes from Pending to Idle.
      EXPECT_EQ(m.state(), st.state) << sc.name << ", step " << i;
    }
  }
}

TEST(Gesture, LoneModifierFlagIsTakenFromTheStartingPress) {
  GestureMachine m;
  // The Press that starts the gesture says lone modifier; a later flag must not turn the chord
  // rule of the running gesture into the cancel rule.
  m.handle_event(Press, true, kT0);
  // Without a running recording the checks below would prove nothing, so the test stops here on
  // failure.
  ASSERT_EQ(m.handle_deadline(kT0 + 200ms), StartRecording);
  // An auto-repeat of the held key, this time with the other flag.
  m.handle_event(Press, false, kT0 + 300ms);
  // 600 ms tells the two rules apart: the chord rule discards until 1000 ms, while the cancel rule
  // ends at 300 ms and would return nothing.
  EXPECT_EQ(m.handle_event(OtherKey, false, kT0 + 600ms), DiscardRecording);
}

TEST(Gesture, DeadlineAndHintBookkeeping) {
  GestureMachine m;
  EXPECT_FALSE(m.pending_deadline());
  m.handle_event(Press, true, kT0);
  // The deadline is an absolute instant, the Press plus 200 ms, which a caller can use to time its
  // handle_deadline call.
  EXPECT_EQ(m.pending_deadline(), kT0 + 200ms);
  EXPECT_TRUE(m.key_down());
  // A check that comes 50 ms late still ends the wait, and the deadline is then cleared.
  m.handle_deadline(kT0 + 250ms);
  EXPECT_FALSE(m.pending_deadline());
  m.handle_event(Esc, true, kT0 + 400ms);
  EXPECT_EQ(m.esc_hint_at(), kT0 + 400ms);
  // Called while Held with the key down and a hint set, so that each of the three has something to
  // reset.
  m.force_idle();
  EXPECT_EQ(m.state(), S::Idle);
  EXPECT_FALSE(m.key_down());
  EXPECT_FALSE(m.esc_hint_at());
  // After force_idle the still-held key's auto-repeat starts a new gesture.
  EXPECT_EQ(m.handle_event(Press, false, kT0 + 500ms), StartRecording);
}

TEST(Gesture, StartClearsAnOldEscHint) {
  GestureMachine m;
  m.handle_event(Press, false, kT0);
  EXPECT_EQ(m.handle_event(Esc, false, kT0 + 1s), EscWarning);
  m.handle_event(Release, false, kT0 + 2s);  // FinishRecording, back to Idle; the hint stays
  EXPECT_EQ(m.handle_event(Press, false, kT0 + 2100ms), StartRecording);
  // This Esc comes 1200 ms after the first, inside the 2 s window. Had the hint outlived the new
  // start, it would cancel the new dictation at once.
  EXPECT_EQ(m.handle_event(Esc, false, kT0 + 2200ms), EscWarning) << "a new dictation needs two Esc again";
}
