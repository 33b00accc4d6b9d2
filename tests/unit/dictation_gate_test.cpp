#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/dictation/dictation_gate.h"

using talvex::dictation::DictationGate;
using namespace std::chrono_literals;

namespace {

// A dictation action and a recognition of a saved dictation hold passes at once; the exit closes
// the gate. It is done waiting only when the last of them is gone, however the passes were moved.
TEST(DictationGate, TheExitWaitsForEveryPassAndLetsNoneStartAfter) {
  DictationGate gate;
  std::optional<DictationGate::Pass> action(std::in_place, &gate);
  DictationGate::Pass retry(&gate);
  ASSERT_TRUE(*action);
  ASSERT_TRUE(retry);

  DictationGate::Pass handed_on = std::move(retry);  // the retry's pass goes to its worker
  EXPECT_FALSE(retry);
  EXPECT_FALSE(gate.close(0ms));
  EXPECT_FALSE(DictationGate::Pass(&gate)) << "nothing starts once the gate is closed";

  action.reset();
  EXPECT_FALSE(gate.close(0ms)) << "the recognition is still under way";
  handed_on = DictationGate::Pass();
  EXPECT_TRUE(gate.close(0ms));
  EXPECT_FALSE(DictationGate::Pass(&gate));
  EXPECT_TRUE(gate.close(0ms)) << "a refused pass leaves nothing under way";
}

}  // namespace
