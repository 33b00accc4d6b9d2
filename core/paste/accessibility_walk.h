#pragma once
// The search for a focused password field in the desktop's accessibility tree, over an abstract bus
// so the rules run without one: the first ACTIVE window of any application is walked depth first,
// bounded by a deadline and a number of elements.
#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex {

// No = a focused element was found and none is a password field; Yes = a password prompt;
// Unknown = the check cannot tell. Callers treat only Yes as a password prompt.
enum class PromptAnswer : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

struct AccessibleRef {
  std::string bus_name;
  std::string path;
  bool operator==(const AccessibleRef&) const = default;
};

inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kStateActiveBit = 1;
inline constexpr std::uint32_t kStateFocusedBit = 12;
inline constexpr std::size_t kMaxExaminedElements = 4000;
inline const AccessibleRef kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

// The three calls the walk makes. Failures of the first two give an empty list.
class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;
  virtual std::vector<AccessibleRef> get_children(const AccessibleRef& e) = 0;
  virtual std::vector<std::uint32_t> get_state(const AccessibleRef& e) = 0;
  virtual Result<std::uint32_t> get_role(const AccessibleRef& e) = 0;
};

enum class FocusOutcome { Password, NotPassword, NothingFocused };

// The outcome's token in "talvex: a11y query {} in {} ms"; a failure has its own token.
const char* focus_outcome_token(FocusOutcome o);
inline constexpr const char* kFocusFailureToken = "failed";
PromptAnswer prompt_answer(FocusOutcome o);

// Walks the first active window's tree until `deadline` (the search for that window is not bound
// by it) or until kMaxExaminedElements have been examined.
FocusOutcome find_password_focus(AccessibilityTree& tree, const Clock& clock, Instant deadline);

}  // namespace talvex
