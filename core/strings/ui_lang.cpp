/*
 * Resolves the interface language setting to English or Russian. A fixed setting is returned at
 * once; System walks the locale list, rebuilt from the environment at each call, and stops at the
 * first entry whose language code decides. The list is in order of precedence, so an entry such as
 * "de" just passes the decision on to the next one.
 */
#include "core/strings/ui_lang.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

// Languages of countries where Russian is the interface people expect when their own is missing.
constexpr std::array<std::string_view, 10> kRussianCodes{"ru", "uk", "be", "kk", "ky", "uz", "tg", "hy", "az", "ka"};

std::string normalise(std::string_view entry) {
  // "ru_RU.UTF-8" becomes "ru-RU"; with neither mark present the search gives npos and the whole
  // entry stays.
  entry = entry.substr(0, entry.find_first_of(".@"));
  std::string out(entry);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void add_entry(std::vector<std::string>& list, std::string_view raw) {
  std::string e = normalise(raw);
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
}

std::optional<std::string> usable_var(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty() || utf8_lossy(*v) != *v) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> user_locale_list() {
  std::vector<std::string> list;
  if (auto language = usable_var("LANGUAGE")) {
    std::string_view rest = *language;
    for (;;) {
      const auto colon = rest.find(':');
      // An empty part is added too: "de::uk" yields "de", "" and "uk", and the empty entry matches
      // no language code.
      add_entry(list, rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = usable_var(name)) add_entry(list, *v);
  return list;
}

UiLang effective_ui_lang(UiLang setting) {
  if (setting != UiLang::System) return setting;
  for (const std::string& entry : user_locale_list()) {
    const std::string code = lower_case(std::string_view(entry).substr(0, entry.find_first_of("-_")));
    if (code == "en") return UiLang::En;
    if (std::find(kRussianCodes.begin(), kRussianCodes.end(), code) != kRussianCodes.end()) return UiLang::Ru;
  }
  return UiLang::En;
}

}  // namespace talvex
