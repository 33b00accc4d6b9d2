#pragma once
// Addresses of the maker's services (https, no path), fixed when the program is built. Nothing at run
// time changes them; test builds link hosts of their own.
#include <string_view>

namespace talvex {

std::string_view maker_web_host();
std::string_view maker_ru_api_host();

}  // namespace talvex
