#pragma once
// The built-in names that dictated text should show in their canonical spelling, each with the
// spoken forms a recogniser writes for it (Latin, Russian and Ukrainian, many of them inflected).
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

struct TermEntry {
  std::string canonical;
  std::vector<std::string> variants;
};

// Noun endings joined to a stem by inflect; "" yields the stem itself. "і" is the Ukrainian i.
inline const std::vector<std::string_view> masc_endings_ru_uk = {"", "а", "е", "у", "ом", "ы", "ов", "і", "ів"};
inline const std::vector<std::string_view> masc_endings_ru = {"", "а", "е", "у", "ом", "ы", "ов"};
inline const std::vector<std::string_view> fem_endings_ru_uk = {"а", "ы", "е", "у", "ой", "и", "і", "ою"};

// Every stem followed by every ending, stems outer. The join is purely mechanical: a stem with a
// space gets the ending after its last word, and no form is dropped or corrected.
std::vector<std::string> inflect(const std::vector<std::string_view>& stems,
                                 const std::vector<std::string_view>& endings);

// The 244 entries in their fixed order (rules of equal length keep it); a new list on every call.
std::vector<TermEntry> brand_dictionary();

}  // namespace talvex
