#include "core/paste/holder_document.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void holder_target(std::string_view data) {
  auto content = parse_holder_input(data);
  if (!content) return;
  if (content->image) FUZZ_CHECK(rgba_byte_count(content->image->width, content->image->height) == content->image->bytes.size());
  // The clipboard holder receives what the paste worker wrote: the same content after a second trip.
  auto again = parse_holder_input(holder_input(*content));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *content);
}

}  // namespace talvex::fuzz
