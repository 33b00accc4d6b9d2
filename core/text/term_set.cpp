/*
 * Compiles spoken variants into regular expressions and finds which of them occur in a text.
 * build_brand_set flattens the dictionary into rules, orders them and hands them to
 * build_term_set, which compiles each pattern twice: alone and as a member of the set. A rule's
 * position ties the two together: rules_in returns positions, and their ascending order is the
 * priority in which rules are to be applied.
 */
#include "core/text/term_set.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"
#include "core/text/term_dictionary.h"

namespace talvex {
namespace {

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

bool is_blank(std::string_view s) {
  for (char32_t c : utf8_decode(s)) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

bool needs_escape(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[': case ']':
    case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character never
// equal an ASCII one. "c++" becomes "c\+\+".
std::string escape(std::string_view word) {
  std::string out;
  out.reserve(word.size() * 2);
  for (char c : word) {
    if (needs_escape(c)) out += '\\';
    out += c;
  }
  return out;
}

std::atomic<int> g_shared_builds{0};

}  // namespace

TermSet::TermSet(RE2::Set set, std::vector<CompiledTermRule> rules)
    : set_(std::move(set)), rules_(std::move(rules)) {}

std::vector<int> TermSet::rules_in(std::string_view text) const {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  // Match returns false both when nothing matches and when it fails, so the error kind has to tell
  // the two apart.
  if (!set_.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) && info.kind != RE2::Set::kNoError) {
    hits.resize(rules_.size());
    std::iota(hits.begin(), hits.end(), 0);
    return hits;
  }
  // The set does not promise an order for its hits, while callers rely on longer variants coming
  // first.
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::vector<TermRule> russian_fixes() {
  return {{"диплой", "деплой"}, {"диплоя", "деплоя"}, {"диплоить", "деплоить"}, {"лати", "латте"}};
}

void drop_blank_rules(std::vector<TermRule>& rules) {
  std::erase_if(rules, [](const TermRule& r) { return is_blank(r.variant); });
}

void sort_longest_first(std::vector<TermRule>& rules) {
  std::vector<std::pair<std::size_t, TermRule>> keyed;
  keyed.reserve(rules.size());
  // std::move is just a cast here, so the count still reads the variant before the pair's
  // constructor takes the rule. Counting once per rule also spares the sort from decoding in each
  // comparison.
  for (auto& r : rules) keyed.emplace_back(utf8_char_count(r.variant), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < rules.size(); ++i) rules[i] = std::move(keyed[i].second);
}

// Takes a word that is already escaped: run the other way round, escape would turn the added
// brackets into literal characters. "лед" becomes "л[еёЕЁ]д".
std::string yo_class(std::string_view word) {
  static constexpr std::string_view kYo = "[еёЕЁ]";
  std::string out;
  out.reserve(word.size());
  for (char32_t c : utf8_decode(word)) {
    if (c == U'е' || c == U'ё' || c == U'Е' || c == U'Ё') {
      out += kYo;
    } else {
      utf8_append(out, c);
    }
  }
  return out;
}

std::vector<std::string> pattern_words(std::string_view variant) {
  std::vector<std::string> pieces;
  std::string word;
  // Ends the current word; an empty one adds no piece, so leading, trailing and repeated white
  // space leave no trace.
  auto flush = [&] {
    if (!word.empty()) pieces.push_back(yo_class(escape(word)));
    word.clear();
  };
  for (char32_t c : utf8_decode(variant)) {
    if (is_white_space(c)) {
      flush();
    } else {
      utf8_append(word, c);
    }
  }
  flush();
  return pieces;
}

std::optional<std::string> term_pattern(std::string_view variant) {
  const auto pieces = pattern_words(variant);
  if (pieces.empty()) return std::nullopt;
  // The flag at the front covers the whole pattern: "git hub" gives "(?i)git", the white-space
  // run, then "hub".
  std::string pattern = "(?i)";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) pattern += kWhiteSpaceRun;
    pattern += pieces[i];
  }
  return pattern;
}

TermSet build_term_set(const std::vector<TermRule>& rules, std::int64_t set_max_mem) {
  RE2::Options set_options = quiet_options();
  set_options.set_max_mem(set_max_mem);
  RE2::Set set(set_options, RE2::UNANCHORED);
  std::vector<CompiledTermRule> compiled;
  compiled.reserve(rules.size());
  for (const auto& rule : rules) {
    auto pattern = term_pattern(rule.variant);
    // Skipped before either container grows; a rule added to just one of them would shift every
    // later position.
    if (!pattern) continue;
    auto re = std::make_unique<const RE2>(*pattern, quiet_options());
    if (!re->ok()) fatal("valid builtin brand regex: " + re->error());
    std::string error;
    // Add returns the pattern's index in the set, counted from 0, which equals the position the
    // rule gets in compiled by the push below.
    if (set.Add(*pattern, &error) < 0) fatal("valid builtin brand regex set: " + error);
    compiled.push_back({rule.canonical, std::move(re)});
  }
  // A set must be compiled after its last Add and before its first Match.
  if (!set.Compile()) fatal("valid builtin brand regex set: out of memory compiling the set");
  return TermSet(std::move(set), std::move(compiled));
}

TermSet build_brand_set() {
  std::vector<TermRule> rules;
  rules.reserve(1600);
  for (auto& entry : brand_dictionary()) {
    // The canonical text is copied because all variants of the entry share it; the variant can be
    // moved out, as the dictionary list is a temporary of this call.
    for (auto& variant : entry.variants) rules.push_back({std::move(variant), entry.canonical});
  }
  drop_blank_rules(rules);
  sort_longest_first(rules);
  auto fixes = russian_fixes();
  drop_blank_rules(fixes);
  sort_longest_first(fixes);
  // The fixes follow every name whatever their length, sorted only among themselves.
  rules.insert(rules.end(), std::make_move_iterator(fixes.begin()), std::make_move_iterator(fixes.end()));
  return build_term_set(rules);
}

const TermSet& shared_term_set() {
  static const TermSet set = [] {
    // Counted inside the initialiser, so later calls of shared_term_set leave the number alone.
    g_shared_builds.fetch_add(1);
    return build_brand_set();
  }();
  return set;
}

int shared_term_set_builds() { return g_shared_builds.load(); }

}  // namespace talvex
