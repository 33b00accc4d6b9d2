#include <cctype>

#include "core/account/account_json.h"
#include "core/account/account_page.h"
#include "core/account/account_records.h"
#include "core/account/referral.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void account_target(std::string_view data) {
  if (auto code = referral_from_file_name(data)) {
    FUZZ_CHECK(code->size() >= 3 && code->size() <= 20);
    for (char c : *code) FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)));
  }

  // The page may ask for any address; only the site's account page in some language passes.
  constexpr std::string_view kSite = "https://site.invalid/";
  if (is_account_page_url(kSite, data)) {
    FUZZ_CHECK(data.starts_with("https://site.invalid/") && data.ends_with("/account"));
    FUZZ_CHECK(data.size() <= kSite.size() + 5 + 8);
  }
  for (UiLang lang : {UiLang::En, UiLang::Ru}) FUZZ_CHECK(is_account_page_url(kSite, account_page_url(kSite, lang)));

  (void)parse_session(data);
  // The API's bodies: a member given twice is kept under a marked name instead of refused, so on a
  // document without repeats both readers agree.
  auto api = parse_account_json(data);
  auto doc = parse_json_strict(data);
  if (doc) FUZZ_CHECK(api && *api == *doc);
  if (!api) FUZZ_CHECK(api.error().full().find(" at line ") != std::string::npos);
  if (api) {
    (void)read_session(*api);
    (void)read_me(*api);
  }
  if (!doc) return;
  (void)read_session(*doc);
  (void)read_usage(*doc);
  (void)read_device(*doc);
  (void)read_devices(*doc);
  if (auto me = read_me(*doc)) {
    // The cached profile is stored through its writer and must come back unchanged.
    auto again = parse_me(dump_json(me_to_json(*me)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *me);
    auto devices = read_devices(me_to_json(*me)["devices"]);
    FUZZ_CHECK(devices && *devices == me->devices);
    (void)command_error_to_json(CommandError{me->email, me->devices, me->email}).dump();
  }
}

}  // namespace talvex::fuzz
