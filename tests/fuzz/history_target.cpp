#include "core/history/entry.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void history_target(std::string_view data) {
  auto entry = parse_entry(data);
  if (!entry) return;
  // A record read is safe to name a file by, and saving it keeps every member.
  FUZZ_CHECK(entry_id_is_valid(entry->id));
  FUZZ_CHECK(parse_entry_status(entry_status_name(entry->status)) == entry->status);
  const std::string stored = serialize_entry(*entry);
  auto again = parse_entry(stored);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *entry);
  FUZZ_CHECK(serialize_entry(*again) == stored);
}

}  // namespace talvex::fuzz
