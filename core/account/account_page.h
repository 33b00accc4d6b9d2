#pragma once
// The account page of the maker's site: "<base>/<language segment>/account".
#include <string>
#include <string_view>

#include "core/settings/setting_values.h"

namespace talvex {

// True only for the base (its trailing slashes ignored), "/", a segment of 2 to 5 characters each a
// lower-case ASCII letter or "-", and "/account"; the base alone, another host, another path or
// anything after "/account" is false.
bool is_account_page_url(std::string_view base, std::string_view url);

// The account page in a resolved language: "ru" for Russian, "en" otherwise.
std::string account_page_url(std::string_view base, UiLang lang);

}  // namespace talvex
