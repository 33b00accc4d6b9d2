/*
 * Checks the program's UTF-8 helpers on arbitrary bytes, with ICU as the judge of decoding and
 * validity. The characters decoded first then become the yardstick for the rest: the count, the
 * lossy repair, the prefix and the lower-casing are all held against them.
 */
#include <unicode/utf8.h>

#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {

// ICU's decoder as the reference: invalid sequences become U+FFFD, one per maximal invalid subpart.
std::u32string icu_decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    out += static_cast<char32_t>(c);
  }
  return out;
}

bool icu_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Unlike U8_NEXT_OR_FFFD, this macro yields a negative value for an ill-formed sequence, so a
    // genuine U+FFFD in the input still counts as valid.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

void utf8_target(std::string_view s) {
  const std::u32string chars = utf8_decode(s);
  FUZZ_CHECK(chars == icu_decode(s));
  const bool valid = utf8_valid(s);
  FUZZ_CHECK(valid == icu_valid(s));
  FUZZ_CHECK(utf8_char_count(s) == chars.size());

  const std::string lossy = utf8_lossy(s);
  FUZZ_CHECK(utf8_valid(lossy));
  FUZZ_CHECK(utf8_decode(lossy) == chars);
  if (valid) FUZZ_CHECK(lossy == s && utf8_encode(chars) == s);

  // Cuts fall between characters and never count more than asked for.
  const std::size_t n = s.empty() ? 0 : static_cast<unsigned char>(s[0]) % 8;
  // For "Abc" the first byte is 65, so n is 1: the head must be "A", and the cut below "Abc" or
  // "A" with the ellipsis.
  const std::string head = utf8_prefix(s, n);
  FUZZ_CHECK(s.starts_with(head));
  FUZZ_CHECK(utf8_char_count(head) == std::min(n, chars.size()));
  if (valid) FUZZ_CHECK(utf8_valid(head));
  const std::string cut = utf8_cut_with_ellipsis(s, n);
  FUZZ_CHECK(cut == s || cut == head + "\u2026");

  const std::string lower = lower_case(s);
  FUZZ_CHECK(utf8_valid(lower));
  FUZZ_CHECK(utf8_char_count(lower) == chars.size());
  FUZZ_CHECK(lower_case(lower) == lower);
  for (char32_t c : chars) (void)is_white_space(c);
}

}  // namespace talvex::fuzz
