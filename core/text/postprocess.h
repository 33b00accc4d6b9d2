#pragma once
// The clean-up between a recogniser and the paste: canonical spelling of the built-in names (and
// of the caller's own terms), the Russian word fixes, and tidy spacing. Never fails; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "core/text/term_set.h"

namespace talvex {

// Recognised text in, text to paste out. User terms run first, longest variant first; then the
// built-in rules when use_builtin is set. The result is empty when the text holds only white space.
std::string postprocess_text(std::string_view text, const std::vector<TermRule>& user_terms, bool use_builtin);
// The same with a given term set in place of the shared built-in one (none: no built-in rules).
std::string postprocess_text(std::string_view text, const std::vector<TermRule>& user_terms, const TermSet* builtin);

// The private-use marker that stands for restore entry n while later rules run: U+F8F0 n U+F8F1.
std::string term_placeholder(std::size_t n);

// Replaces every match of pattern that has no letter or digit right before or after it by
// placeholder; nothing when no match was replaced.
std::optional<std::string> apply_term_regex(std::string_view text, const RE2& pattern, std::string_view placeholder);
// The same for one user term; its compiled pattern is cached for the process. Nothing when the
// variant has no word or its pattern does not compile.
std::optional<std::string> apply_user_term(std::string_view text, std::string_view variant,
                                           std::string_view placeholder);

}  // namespace talvex
