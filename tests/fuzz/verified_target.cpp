#include "core/model/model_files.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void verified_target(std::string_view data) {
  auto map = parse_verified_json(data);
  if (!map) return;
  // verified.json is rewritten from the map after every check: the stamps must survive it.
  const std::string text = verified_json_text(*map);
  auto again = parse_verified_json(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *map);
  FUZZ_CHECK(verified_json_text(*again) == text);
}

}  // namespace talvex::fuzz
