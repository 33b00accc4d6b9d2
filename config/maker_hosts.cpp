/*
 * Hands out the build's host constants as views, copying nothing.
 */
#include "config/maker_hosts.h"

namespace talvex {

std::string_view maker_web_host() { return TALVEX_WEB_HOST; }
std::string_view maker_ru_api_host() { return TALVEX_RU_API_HOST; }

}  // namespace talvex
