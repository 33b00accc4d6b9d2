/*
 * Converts between UTF-8, UTF-16 and single code points, and builds the counting, cutting and
 * lower-casing helpers on top of that. Reading UTF-8 goes through decode_one, which moves an index
 * forward by at least one byte per call, so the loops over it end on any input. Writing goes
 * through put_utf8, which trusts its caller to pass a scalar value and enough room. UTF-16 is
 * walked twice by the same function, first to count the output bytes and then to write them.
 */
#include "core/runtime/utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace talvex {
namespace {

// Decodes one scalar value at s[i]; advances i. Returns U+FFFD for an invalid sequence (consuming
// the longest invalid prefix of at least one byte, as the Unicode recommendation does).
char32_t decode_one(std::string_view s, std::size_t& i, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // The allowed range of the second byte. The first byte narrows it below: E0 and F0 raise the low
  // end to shut out overlong forms, ED lowers the high end to shut out surrogates, and F4 lowers
  // it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0 or C1 (overlong by nature), or F5 and up (beyond U+10FFFF).
    ++i;
    if (ok) *ok = false;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      if (ok) *ok = false;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, as it may start a character of its own: E2 82 41 gives
      // U+FFFD and then "A".
      i = j;
      if (ok) *ok = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// The clock is read once per this many bytes converted.
constexpr std::size_t kBytesPerClockRead = 1u << 20;

// Must agree with put_utf8 for every character, since utf16_to_utf8 sizes its buffer by this and
// then writes without a bounds check.
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes a scalar value (never a surrogate) at p; returns the bytes written.
std::size_t put_utf8(char* p, char32_t c) {
  if (c < 0x80) {
    p[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // For example, U+20AC splits into 2, 02 and 2C and becomes E2 82 AC.
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (c >> 18));
  p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Calls `put` with each character of UTF-16 `units`; false once the deadline has passed.
template <class Put>
bool each_utf16_char(std::string_view units, bool le, std::chrono::steady_clock::time_point deadline, Put put) {
  const auto* b = reinterpret_cast<const unsigned char*>(units.data());
  auto unit_at = [&](std::size_t i) -> char32_t { return le ? (b[i + 1] << 8 | b[i]) : (b[i] << 8 | b[i + 1]); };
  // Rounds down to an even count, so unit_at never reads past a lone last byte.
  const std::size_t n = units.size() & ~std::size_t{1};
  std::size_t i = 0;
  while (i < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A pair that straddles a block's end is taken whole; the next block starts after it.
    for (const std::size_t end = std::min(n, i + kBytesPerClockRead); i < end; i += 2) {
      const char32_t unit = unit_at(i);
      if (unit < 0xD800 || unit >= 0xE000) {
        put(unit);
        continue;
      }
      // The test on i + 3 makes sure both bytes of the low half are there. D83D DE00 gives 0x10000
      // + (0x3D << 10) + 0x200 = U+1F600.
      if (unit < 0xDC00 && i + 3 < n) {
        const char32_t low = unit_at(i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // Only this one unit is replaced; whatever follows an unpaired high half is read again on
      // its own.
      put(char32_t{0xFFFD});
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::string_view units, bool little_endian,
                                         std::chrono::steady_clock::time_point deadline) {
  std::size_t bytes = 0;
  if (!each_utf16_char(units, little_endian, deadline, [&](char32_t c) { bytes += utf8_length(c); }))
    return std::nullopt;
  std::string out;
  bool whole = false;
  out.resize_and_overwrite(bytes, [&](char* p, std::size_t) {
    char* q = p;
    whole = each_utf16_char(units, little_endian, deadline, [&](char32_t c) { q += put_utf8(q, c); });
    // The size returned here becomes the string's length, so it must not exceed what was written.
    // If time runs out in this second pass, the partial text is dropped.
    return whole ? bytes : 0;
  });
  if (!whole) return std::nullopt;
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  // Keeps surrogates and values beyond Unicode away from put_utf8, which doesn't check for them.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char bytes[4];
  out.append(bytes, put_utf8(bytes, c));
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  // Enough for any input, as each character takes up at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += decode_one(s, i, nullptr);
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

bool utf8_valid(std::string_view s) {
  bool ok = true;
  for (std::size_t i = 0; i < s.size() && ok;) decode_one(s, i, &ok);
  return ok;
}

std::string utf8_lossy(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  return utf8_encode(utf8_decode(s));
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  // An invalid sequence counts as one character, just as utf8_decode would give one U+FFFD for it.
  for (std::size_t i = 0; i < s.size(); ++n) decode_one(s, i, nullptr);
  return n;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_one(s, i, nullptr);
  // The cut is made in the original bytes, so invalid sequences before it are copied unchanged,
  // not replaced.
  return std::string(s.substr(0, i));
}

std::string utf8_cut_with_ellipsis(std::string_view s, std::size_t n) {
  std::string head = utf8_prefix(s, n);
  // Fewer bytes than s means characters were left over. With n = 3, "abcd" becomes "abc…" while
  // "abc" stays as it is.
  if (head.size() < s.size()) head += "\u2026";
  return head;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

char32_t lower_case(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

std::string lower_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Decoded first because a character's lower-case form may take a different number of bytes;
  // invalid sequences come out as U+FFFD.
  for (char32_t c : utf8_decode(s)) utf8_append(out, lower_case(c));
  return out;
}

}  // namespace talvex
