#include "core/paste/holder_document.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void holder_target(std::string_view data) {
  auto in = parse_holder_input(data);
  if (!in) return;
  FUZZ_CHECK(!in->content.image);  // an image arrives as pixels only
  if (in->pixels) FUZZ_CHECK(rgba_byte_count(in->pixels->width, in->pixels->height) == in->pixels->bytes.size());
  // The clipboard holder receives what the paste worker wrote: the same content after a second trip.
  auto again = parse_holder_input(holder_input(in->content, in->pixels ? &*in->pixels : nullptr));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *in);
}

}  // namespace talvex::fuzz
