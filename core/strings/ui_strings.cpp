/*
 * Parses the compiled-in JSON into one table per language and answers text lookups from them. The
 * first lookup goes through tables(), which builds both languages together, so a defect in either
 * one stops the process even if just the other was asked for. After that the tables are read
 * without a lock, since nothing changes them.
 */
#include "core/strings/ui_strings.h"

#include <memory>
#include <mutex>

#include "core/runtime/json.h"
#include "core/runtime/panic.h"
#include "core/strings/embedded_i18n.h"

namespace talvex {
namespace {

struct Tables {
  UiStrings en;
  UiStrings ru;
};

std::vector<UiStrings::Entry> read_language(const Json& doc, const char* lang) {
  const Json* table = json_member(doc, lang);
  if (!table || !table->is_object()) fatal("ui/i18n.json is valid");
  std::vector<UiStrings::Entry> entries;
  entries.reserve(table->size());
  for (auto it = table->begin(); it != table->end(); ++it) {
    if (!it.value().is_string()) fatal("ui/i18n.json is valid");
    entries.emplace_back(it.key(), it.value().get<std::string>());
  }
  return entries;
}

const Tables& tables() {
  // A function-local static: concurrent first calls parse once.
  static const Tables parsed = [] {
    auto doc = parse_json_strict(ui_strings_json());
    if (!doc || !doc->is_object()) fatal("ui/i18n.json is valid");
    return Tables{UiStrings(read_language(*doc, "en")), UiStrings(read_language(*doc, "ru"))};
  }();
  return parsed;
}

}  // namespace

// The index keys are views of the key strings inside entries_, so it is filled once the vector has
// its final storage; adding or removing an entry later would leave views dangling. For a repeated
// key emplace keeps the first position.
UiStrings::UiStrings(std::vector<Entry> entries) : entries_(std::move(entries)) {
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const std::string* UiStrings::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::string_view ui_strings_json() {
  return {reinterpret_cast<const char*>(embedded::kI18nJson), embedded::kI18nJsonSize};
}

const UiStrings& ui_strings_for(UiLang lang) { return lang == UiLang::Ru ? tables().ru : tables().en; }

std::string ui_text(UiLang lang, std::string_view key) {
  const std::string* text = ui_strings_for(lang).find(key);
  return text ? *text : std::string(key);
}

std::string ui_text_with_key(UiLang lang, std::string_view key, std::string_view label) {
  return replace_placeholder(ui_text(lang, key), "{key}", label);
}

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not expanded again.
std::string replace_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
  // An empty placeholder is found at every position, and the loop below would never end.
  if (placeholder.empty()) return text;
  for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
       pos = text.find(placeholder, pos + value.size()))
    text.replace(pos, placeholder.size(), value);
  return text;
}

}  // namespace talvex
