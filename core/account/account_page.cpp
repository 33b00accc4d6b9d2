/*
 * Builds the account page's address and recognises it by peeling off the base, a slash and the
 * tail until the language segment is left. Both ways trim the base alike, so a built address is
 * recognised under the same base.
 */
#include "core/account/account_page.h"

namespace talvex {
namespace {

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace

bool is_account_page_url(std::string_view base, std::string_view url) {
  base = without_trailing_slashes(base);
  if (!url.starts_with(base)) return false;
  url.remove_prefix(base.size());
  // Rejects a longer host that merely begins with the base: "host.ab/en/account" for "host.a".
  if (!url.starts_with('/')) return false;
  url.remove_prefix(1);
  constexpr std::string_view kTail = "/account";
  if (!url.ends_with(kTail)) return false;
  url.remove_suffix(kTail.size());
  if (url.size() < 2 || url.size() > 5) return false;
  for (char c : url)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::string account_page_url(std::string_view base, UiLang lang) {
  return std::string(without_trailing_slashes(base)) + (lang == UiLang::Ru ? "/ru" : "/en") + "/account";
}

}  // namespace talvex
