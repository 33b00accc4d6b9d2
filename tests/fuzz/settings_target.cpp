#include "core/settings/settings.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void settings_target(std::string_view data) {
  auto parsed = parse_settings(data);
  if (!parsed) return;
  // What the program writes it reads back to the same record, and writes again byte for byte.
  const std::string text = settings_to_text(*parsed);
  auto again = parse_settings(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(settings_to_text(*again) == text);
}

}  // namespace talvex::fuzz
