#include <cctype>

#include "core/account/account_records.h"
#include "core/account/referral.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void account_target(std::string_view data) {
  if (auto code = referral_from_file_name(data)) {
    FUZZ_CHECK(code->size() >= 3 && code->size() <= 20);
    for (char c : *code) FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)));
  }

  (void)parse_session(data);
  auto doc = parse_json_strict(data);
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
