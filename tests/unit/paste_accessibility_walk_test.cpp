/*
 * Checks the search for a focused password entry in an accessibility tree, using a tree held in
 * memory and a clock that moves only when a test moves it. The search goes from the registry root
 * through applications to their windows, enters only active windows, and lets the role of a
 * focused element decide the outcome. FakeTree records the state calls in order, which shows what
 * was visited, what was skipped and where the search stopped.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/paste/accessibility_walk.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kActive = 1u << 1, kFocused = 1u << 12;

// A tree keyed by path; every element lives on the bus name ":1.5".
struct FakeTree : AccessibilityTree {
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::uint32_t> states, roles;
  std::vector<std::string> examined;  // GetState calls, in order
  std::function<void()> on_state;

  static AccessibleRef ref(const std::string& p) { return {":1.5", p}; }
  std::vector<AccessibleRef> get_children(const AccessibleRef& e) override {
    std::vector<AccessibleRef> out;
    // The lookup adds an empty list for an unknown path, so an element without an entry is a leaf.
    for (auto& c : children[e.bus_name == kRegistryRoot.bus_name ? "root" : e.path]) out.push_back(ref(c));
    return out;
  }
  std::vector<std::uint32_t> get_state(const AccessibleRef& e) override {
    examined.push_back(e.path);
    if (on_state) on_state();
    auto it = states.find(e.path);
    // No entry means no state words at all. Below, w2 is therefore not entered as a window, while
    // the children of panel are still searched.
    if (it == states.end()) return {};
    return {it->second, 0};
  }
  Result<std::uint32_t> get_role(const AccessibleRef& e) override {
    auto it = roles.find(e.path);
    if (it == roles.end()) return fail("no reply");
    return it->second;
  }
};

struct NowClock : Clock {
  std::chrono::nanoseconds at{0};
  Instant now() const override { return Instant(1h) + at; }
  void sleep_for(std::chrono::nanoseconds) override {}
  WallTime wall_now() const override { return {}; }
};

}  // namespace

TEST(AccessibilityWalk, FindsFocusedPasswordInActiveWindowOnly) {
  FakeTree t;
  NowClock clock;
  t.children = {{"root", {"app1", "app2"}},
                {"app1", {"w1"}},
                {"w1", {"pw-in-inactive"}},
                {"app2", {"w2", "w3"}},
                {"w3", {"panel"}},
                {"panel", {"label", "entry"}}};
  t.states = {{"w1", 0}, {"pw-in-inactive", kFocused}, {"w3", kActive}, {"entry", kFocused}};
  t.roles = {{"pw-in-inactive", kRolePasswordText}, {"entry", kRolePasswordText}};
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::Password);
  // The last child is examined first.
  EXPECT_EQ(t.examined, (std::vector<std::string>{"w1", "w2", "w3", "w3", "panel", "entry"}));

  t.roles["entry"] = 61;  // a plain text entry
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::NotPassword);
  t.roles.erase("entry");  // GetRole failing: focused, not a password
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::NotPassword);
  t.states.erase("entry");
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::NothingFocused);
  t.states.erase("w3");
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::NothingFocused);
}

TEST(AccessibilityWalk, StopsAtElementBudgetAndDeadline) {
  FakeTree t;
  NowClock clock;
  t.children = {{"root", {"app"}}, {"app", {"win"}}};
  std::vector<std::string> kids;
  for (int i = 0; i < 5000; ++i) kids.push_back("e" + std::to_string(i));
  t.children["win"] = kids;
  t.states = {{"win", kActive}, {"e4999", kFocused}, {"e0", kFocused}};
  t.roles = {{"e0", kRolePasswordText}, {"e4999", 61}};
  // The password entry sits beyond the 4,000 examined elements; the focused element before it counts.
  EXPECT_EQ(find_password_focus(t, clock, clock.now() + 600ms), FocusOutcome::NotPassword);
  // The window check is outside the budget: 1 for it, then win again and e4999 down to e1001,
  // which is 1 + 3999. A focused element that is no password does not end the search.
  EXPECT_EQ(t.examined.size(), 1 + 4000u);

  // Past the deadline after the fifth examined element.
  t.examined.clear();
  Instant deadline = clock.now() + 600ms;
  t.states.erase("e4999");
  t.on_state = [&] {
    // Six calls are the window check, win and e4999 to e4996. The jump of 601 ms passes the 600 ms
    // deadline, so no seventh follows.
    if (t.examined.size() == 6) clock.at += 601ms;
  };
  EXPECT_EQ(find_password_focus(t, clock, deadline), FocusOutcome::NothingFocused);
  EXPECT_EQ(t.examined.size(), 6u);
}

TEST(AccessibilityWalk, AnswersAndTokens) {
  EXPECT_EQ(prompt_answer(FocusOutcome::Password), PromptAnswer::Yes);
  EXPECT_EQ(prompt_answer(FocusOutcome::NotPassword), PromptAnswer::No);
  // Finding no focus does not prove that the field is harmless, so the answer is Unknown and not
  // No.
  EXPECT_EQ(prompt_answer(FocusOutcome::NothingFocused), PromptAnswer::Unknown);
  EXPECT_STRNE(focus_outcome_token(FocusOutcome::NotPassword), kFocusFailureToken);
}
