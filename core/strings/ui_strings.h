#pragma once
// The bilingual interface string table, compiled in from ui/i18n.json, and its three lookups. The
// table is parsed once, on first use, and never changes; any thread may look texts up.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/settings/setting_values.h"

namespace talvex {

// One language's texts, in the table's order.
class UiStrings {
 public:
  using Entry = std::pair<std::string, std::string>;  // key, text

  explicit UiStrings(std::vector<Entry> entries);
  // The index points into the entries' storage, which a move keeps and a copy would not.
  UiStrings(const UiStrings&) = delete;
  UiStrings& operator=(const UiStrings&) = delete;
  UiStrings(UiStrings&&) = default;
  UiStrings& operator=(UiStrings&&) = default;
  // The text of key; nullptr when the table has no such key.
  const std::string* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The built-in table text, byte for byte the page's /i18n.json.
std::string_view ui_strings_json();

// The Russian table for Ru, the English one for any other value. Parsing a table that is not an object
// of "en" and "ru" text objects stops the process with "ui/i18n.json is valid".
const UiStrings& ui_strings_for(UiLang lang);

// The key's text, or the key itself when the language's table lacks it (no fall-back between
// languages). Callers fill the other placeholders themselves (replace_placeholder).
std::string ui_text(UiLang lang, std::string_view key);
// ui_text with every "{key}" replaced by the dictation key's label.
std::string ui_text_with_key(UiLang lang, std::string_view key, std::string_view label);

// Every occurrence of placeholder (for example "{error}") replaced by value.
std::string replace_placeholder(std::string text, std::string_view placeholder, std::string_view value);

}  // namespace talvex
