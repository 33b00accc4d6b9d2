#include <cctype>
#include <string>

#include "core/account/account_client.h"
#include "core/account/account_json.h"
#include "core/account/account_page.h"
#include "core/account/account_records.h"
#include "core/account/referral.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {

// A repeated member name leaves a mark in the body reader's value.
bool has_marked_name(const Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if ((!it.key().empty() && it.key().front() == kDuplicateMark) || has_marked_name(it.value())) return true;
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (has_marked_name(item)) return true;
  }
  return false;
}

// What the client makes of a body that does not read: null, so no code, message, devices or address.
void check_unreadable_body(std::string_view body) {
  FUZZ_CHECK(!parse_account_json(body));
  FUZZ_CHECK(!parse_me(body));
  FUZZ_CHECK(!parse_session(body));
  const ApiError e = api_error_from_body(400, body);
  FUZZ_CHECK(e.code == "http" && e.message.empty() && e.devices.empty() && !e.account_url && e.status == 400);
}

// Far past the limit: a reply of this depth once ended the process when its value was copied.
constexpr std::size_t kDeepLevels = 100'000;

}  // namespace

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
  // The API's bodies: a member given twice is kept under a marked name instead of refused; apart
  // from that both readers take exactly the same documents.
  auto api = parse_account_json(data);
  auto doc = parse_json_strict(data);
  if (doc) FUZZ_CHECK(api && *api == *doc);
  if (api && !doc) FUZZ_CHECK(has_marked_name(*api));
  if (!api) FUZZ_CHECK(api.error().full().find(" at line ") != std::string::npos);
  // An error reply with this body, as the client reads it.
  const ApiError reply = api_error_from_body(409, data);
  FUZZ_CHECK(reply.status == 409);
  if (!api) FUZZ_CHECK(reply.code == "http" && reply.message.empty() && reply.devices.empty() && !reply.account_url);
  // The same body with text after a NUL byte, or nested far past the limit, reads as nothing.
  check_unreadable_body(std::string(data) + '\0' + "{}");
  check_unreadable_body(std::string(kDeepLevels, '[') + std::string(data) + std::string(kDeepLevels, ']'));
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
