#include "core/text/postprocess.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>

#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

constexpr std::string_view kPlaceholderOpen = "\uF8F0";
constexpr std::string_view kPlaceholderClose = "\uF8F1";
constexpr std::size_t kUserTermCacheLimit = 2048;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The character that starts at byte i and its length in bytes; U+FFFD for an invalid sequence.
char32_t char_at(std::string_view text, std::size_t i, std::size_t* len) {
  std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
  const std::u32string decoded = utf8_decode(text.substr(i, n));
  if (decoded.size() != 1) n = 1;
  if (len) *len = n;
  return decoded.size() == 1 ? decoded[0] : U'\uFFFD';
}

// Byte offset of the character that ends at byte i (i > 0).
std::size_t char_start_before(std::string_view text, std::size_t i) {
  std::size_t k = i - 1;
  while (k > 0 && i - k < 4 && is_continuation(text[k])) --k;
  std::size_t len = 0;
  char_at(text, k, &len);
  return k + len == i ? k : i - 1;
}

// Letters and digits of every script; the underscore, hyphens, punctuation, white space and
// private-use characters (the placeholder marks) are not.
bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool word_char_before(std::string_view text, std::size_t i) {
  if (i == 0) return false;
  return is_word_char(char_at(text, char_start_before(text, i), nullptr));
}

bool word_char_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  return is_word_char(char_at(text, i, nullptr));
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    if (!is_white_space(char_at(text, begin, &len))) break;
    begin += len;
  }
  while (end > begin) {
    const std::size_t k = std::max(char_start_before(text, end), begin);
    if (!is_white_space(char_at(text, k, nullptr))) break;
    end = k;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Spacing in one pass: a run of two or more spaces and tabs becomes one space, and a space right
// before , . ! ? ; : goes. (A lone tab is kept, also before a mark.) Written out rather than as two
// regular-expression replacements, which cost more than everything else on short texts.
std::string tidy_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t blank = i;
    while (blank < text.size() && text[blank] != ' ' && text[blank] != '\t') ++blank;
    out.append(text, i, blank - i);
    if ((i = blank) == text.size()) break;
    const char c = text[i];
    std::size_t end = i;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    const char kept = end - i >= 2 ? ' ' : c;
    const bool mark_follows = end < text.size() && std::string_view(",.!?;:").find(text[end]) != std::string_view::npos;
    if (!(kept == ' ' && mark_follows)) out += kept;
    i = end;
  }
  return out;
}

// Puts each restore entry back where its placeholder stands, in one left-to-right pass. The built-in
// canonical texts hold no placeholder marks, so this equals replacing the placeholders of 0, 1, 2, ...
// in turn; a user's canonical text goes in as it is and is never expanded again.
std::string restore_placeholders(std::string_view text, const std::vector<std::string>& restore) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kPlaceholderOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t digits = open + kPlaceholderOpen.size();
    std::size_t end = digits;
    std::size_t n = 0;
    bool too_big = false;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      n = n * 10 + static_cast<std::size_t>(text[end] - '0');
      too_big = too_big || n >= restore.size();
      ++end;
    }
    const bool canonical_number = end > digits && (text[digits] != '0' || end == digits + 1);
    if (canonical_number && !too_big && text.substr(end, kPlaceholderClose.size()) == kPlaceholderClose) {
      out.append(text, pos, open - pos);
      out += restore[n];
      pos = end + kPlaceholderClose.size();
    } else {
      out.append(text, pos, digits - pos);
      pos = digits;
    }
  }
  out.append(text, pos);
  return out;
}

// Byte ranges of the placeholders already in text: an open mark, decimal digits, a close mark.
std::vector<std::pair<std::size_t, std::size_t>> placeholder_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t open = text.find(kPlaceholderOpen); open != std::string_view::npos;
       open = text.find(kPlaceholderOpen, open + 1)) {
    std::size_t end = open + kPlaceholderOpen.size();
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits && text.substr(end, kPlaceholderClose.size()) == kPlaceholderClose)
      spans.emplace_back(open, end + kPlaceholderClose.size());
  }
  return spans;
}

// The spans come from a left-to-right scan and cannot nest (a span holds no open mark after its
// own), so they are sorted by both ends: the first span ending after start is the only candidate.
// A binary search keeps a text full of replacements linear instead of quadratic.
bool overlaps_any(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t start, std::size_t end) {
  const auto it = std::partition_point(spans.begin(), spans.end(), [start](const auto& s) { return s.second <= start; });
  return it != spans.end() && it->first < end;
}

std::shared_ptr<const RE2> user_term_regex(const std::string& pattern) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  if (cache.size() >= kUserTermCacheLimit) cache.clear();
  cache.emplace(pattern, re);
  return re;
}

}  // namespace

std::string term_placeholder(std::size_t n) {
  std::string p(kPlaceholderOpen);
  p += std::to_string(n);
  p += kPlaceholderClose;
  return p;
}

std::optional<std::string> apply_term_regex(std::string_view text, const RE2& pattern, std::string_view placeholder) {
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  bool replaced = false;
  std::size_t last = 0, pos = 0;
  re2::StringPiece match;
  // An earlier replacement stands in the text as a placeholder whose number is digits between
  // marks that are no word characters: a rule for a number must not rewrite it.
  const auto placeholders = placeholder_spans(text);
  // The search always sees the whole text, so a match is judged by what really stands before it.
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    // An empty match names nothing, and accepting one would never move on.
    if (end > start && !word_char_before(text, start) && !word_char_at(text, end) &&
        !overlaps_any(placeholders, start, end)) {
      if (!replaced) out.reserve(text.size());
      out.append(text, last, start - last);
      out += placeholder;
      last = pos = end;
      replaced = true;
      continue;
    }
    if (start >= text.size()) break;
    // Resume one character in, so a match that begins inside the refused one is still found.
    std::size_t len = 0;
    char_at(text, start, &len);
    pos = start + len;
  }
  if (!replaced) return std::nullopt;
  out.append(text, last);
  return out;
}

std::optional<std::string> apply_user_term(std::string_view text, std::string_view variant,
                                           std::string_view placeholder) {
  const auto pattern = term_pattern(variant);
  if (!pattern) return std::nullopt;
  const auto re = user_term_regex(*pattern);
  if (!re) return std::nullopt;
  return apply_term_regex(text, *re, placeholder);
}

std::string postprocess_text(std::string_view input, const std::vector<TermRule>& user_terms, bool use_builtin) {
  // The shared set is built only once some text needs it.
  if (!use_builtin || trim_white_space(input).empty()) return postprocess_text(input, user_terms, nullptr);
  return postprocess_text(input, user_terms, &shared_term_set());
}

std::string postprocess_text(std::string_view input, const std::vector<TermRule>& user_terms, const TermSet* builtin) {
  const std::string_view trimmed = trim_white_space(input);
  if (trimmed.empty()) return {};
  std::string text(trimmed);
  std::vector<std::string> restore;

  if (!user_terms.empty()) {
    std::vector<TermRule> terms = user_terms;
    drop_blank_rules(terms);
    sort_longest_first(terms);
    for (auto& term : terms) {
      if (auto next = apply_user_term(text, term.variant, term_placeholder(restore.size()))) {
        text = std::move(*next);
        restore.push_back(std::move(term.canonical));
      }
    }
  }

  if (builtin) {
    for (int index : builtin->rules_in(text)) {
      const auto& rule = builtin->rules()[static_cast<std::size_t>(index)];
      if (auto next = apply_term_regex(text, *rule.pattern, term_placeholder(restore.size()))) {
        text = std::move(*next);
        restore.push_back(rule.canonical);
      }
    }
  }

  if (!restore.empty()) text = restore_placeholders(text, restore);

  text = tidy_spacing(text);
  return std::string(trim_spaces_and_tabs(text));
}

}  // namespace talvex
