#pragma once
// The compiled built-in replacements: one rule per spoken variant of the term dictionary, longest
// variant first, then the Russian word fixes; each rule with its own pattern, plus one multi-pattern
// set that tells in a single pass which rules occur in a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace talvex {

struct TermRule {
  std::string variant;
  std::string canonical;
};

struct CompiledTermRule {
  std::string canonical;
  std::unique_ptr<const RE2> pattern;
};

// A run of Unicode white space (RE2's own \s is ASCII only): the text between the words of a variant.
inline constexpr std::string_view kWhiteSpaceRun =
    "[\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]+";

// Memory budget of the multi-pattern set. RE2 gives a set one budget, shared by the compiled program
// (at most a quarter of it) and the lazy DFA (what the program leaves).
inline constexpr std::int64_t kTermSetMaxMem = std::int64_t{64} << 20;

class TermSet {
 public:
  TermSet(RE2::Set set, std::vector<CompiledTermRule> rules);

  const std::vector<CompiledTermRule>& rules() const { return rules_; }
  // Indices, ascending, of the rules whose pattern matches somewhere in text (no boundary test).
  // When the set cannot run (its DFA out of memory on a huge text) every rule is returned, so the
  // caller tries them all instead of taking the text for one without names.
  std::vector<int> rules_in(std::string_view text) const;

 private:
  RE2::Set set_;
  std::vector<CompiledTermRule> rules_;
};

std::vector<TermRule> russian_fixes();

// Removes, in place, every rule whose variant is empty once white space is trimmed; keeps the order.
void drop_blank_rules(std::vector<TermRule>& rules);
// Sorts stably by the length of the variant in characters, longest first.
void sort_longest_first(std::vector<TermRule>& rules);

// Each е, ё, Е, Ё of word replaced by "[еёЕЁ]": recognisers write either letter.
std::string yo_class(std::string_view word);
// One escaped piece per white-space-separated word of the variant.
std::vector<std::string> pattern_words(std::string_view variant);
// Case-insensitive pattern of the variant, words joined by any run of white space; nothing when the
// variant has no word. It carries no word-boundary test: the pipeline checks each match.
std::optional<std::string> term_pattern(std::string_view variant);

// Compiles rules in the given order into a set; a pattern or set that does not compile ends the
// process ("valid builtin brand regex", "valid builtin brand regex set").
TermSet build_term_set(const std::vector<TermRule>& rules, std::int64_t set_max_mem = kTermSetMaxMem);
// The built-in term set: dictionary rules longest first, then the fixes.
TermSet build_brand_set();
// The one shared built-in set, built by the first caller; others wait for it.
const TermSet& shared_term_set();
// How many times the shared set has been built in this process (0 or 1).
int shared_term_set_builds();

}  // namespace talvex
