/*
 * Finds the first window marked active among the registry root's applications, then looks through
 * that window's elements for one that is both focused and a password field. The outcome is a plain
 * enum, which two small mappings turn into a log token or a prompt answer.
 */
#include "core/paste/accessibility_walk.h"

namespace talvex {

namespace {

bool has_state(const std::vector<std::uint32_t>& states, std::uint32_t bit) {
  // Only the first 32-bit word is read, so bit must stay below 32; an empty list counts as not
  // set.
  return !states.empty() && (states[0] >> bit) & 1u;
}

FocusOutcome walk_window(AccessibilityTree& tree, const Clock& clock, Instant deadline, const AccessibleRef& window) {
  std::vector<AccessibleRef> stack{window};
  std::size_t examined = 0;
  bool focused_seen = false;
  while (!stack.empty()) {
    // Running into either bound keeps what was seen so far: NotPassword after a focused element,
    // otherwise NothingFocused.
    if (examined >= kMaxExaminedElements || clock.now() > deadline) break;
    AccessibleRef e = std::move(stack.back());
    stack.pop_back();
    ++examined;
    if (has_state(tree.get_state(e), kStateFocusedBit)) {
      // An element whose role cannot be read still counts as focused, just not as a password.
      focused_seen = true;
      // A focused element of another role does not end the walk, because a password field may
      // still be focused further on.
      if (auto role = tree.get_role(e); role && *role == kRolePasswordText) return FocusOutcome::Password;
    }
    // Visited elements are not remembered, so a cycle among children ends only at the bounds
    // above.
    for (auto& child : tree.get_children(e)) stack.push_back(std::move(child));
  }
  return focused_seen ? FocusOutcome::NotPassword : FocusOutcome::NothingFocused;
}

}  // namespace

const char* focus_outcome_token(FocusOutcome o) {
  switch (o) {
    case FocusOutcome::Password: return "password";
    case FocusOutcome::NotPassword: return "not-password";
    case FocusOutcome::NothingFocused: return "nothing-focused";
  }
  return "nothing-focused";
}

PromptAnswer prompt_answer(FocusOutcome o) {
  switch (o) {
    case FocusOutcome::Password: return PromptAnswer::Yes;
    case FocusOutcome::NotPassword: return PromptAnswer::No;
    case FocusOutcome::NothingFocused: return PromptAnswer::Unknown;
  }
  return PromptAnswer::Unknown;
}

FocusOutcome find_password_focus(AccessibilityTree& tree, const Clock& clock, Instant deadline) {
  for (const auto& app : tree.get_children(kRegistryRoot)) {
    for (const auto& window : tree.get_children(app)) {
      if (has_state(tree.get_state(window), kStateActiveBit)) return walk_window(tree, clock, deadline, window);
    }
  }
  return FocusOutcome::NothingFocused;
}

}  // namespace talvex
