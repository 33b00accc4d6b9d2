#pragma once
// The interface language: "system" follows the user's locale, read from the environment at each call.
#include <string>
#include <vector>

#include "core/settings/setting_values.h"

namespace talvex {

// En or Ru: the setting itself when it is en or ru; for system the first entry of the user's locale
// list whose language code is English or one of the languages whose speakers get Russian; English when
// no entry decides.
UiLang effective_ui_lang(UiLang setting);

// The user's locales, in order and without repeats: the parts of LANGUAGE, then LC_ALL, LC_MESSAGES and
// LANG; unset, empty or invalid UTF-8 values skipped; each cut at "." or "@", with "_" written "-".
std::vector<std::string> user_locale_list();

}  // namespace talvex
