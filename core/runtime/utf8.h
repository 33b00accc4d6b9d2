#pragma once
// UTF-8 text helpers. Counts and cuts are in Unicode scalar values ("characters"), never bytes.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

// Decodes leniently: every invalid sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t c);
// Valid UTF-8 with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
bool utf8_valid(std::string_view s);
// UTF-16 bytes (no byte-order mark) as UTF-8, written straight into room counted first: a lone
// surrogate becomes U+FFFD, an odd last byte is left out. Nothing once `deadline` has passed: the
// clock is read as it goes, as a conversion of hundreds of MiB takes a good part of a second.
std::optional<std::string> utf16_to_utf8(
    std::string_view units, bool little_endian,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

std::size_t utf8_char_count(std::string_view s);
// The first n characters of s (the whole of s when it is no longer).
std::string utf8_prefix(std::string_view s, std::size_t n);
// The first n characters followed by "…" when s is longer than n characters; otherwise s.
std::string utf8_cut_with_ellipsis(std::string_view s, std::size_t n);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Locale-free simple lower-casing of every character (Unicode's default case mapping).
std::string lower_case(std::string_view s);
char32_t lower_case(char32_t c);

}  // namespace talvex
