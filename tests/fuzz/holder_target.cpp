#include "core/paste/holder_document.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void holder_target(std::string_view data) {
  auto in = parse_holder_input(std::string(data));
  // Long strings decoded in pieces read as the whole document does, whatever the pieces' size.
  auto in_pieces = parse_holder_input(std::string(data), data.size() % 9);
  FUZZ_CHECK(in_pieces.has_value() == in.has_value());
  if (!in) return;
  FUZZ_CHECK(*in_pieces == *in);
  FUZZ_CHECK(!(in->content.image && in->pixels));  // one form or the other
  if (in->content.image) FUZZ_CHECK(is_image_type(in->content.image->type) && in->content.image->width == 0);
  if (in->pixels) FUZZ_CHECK(rgba_byte_count(in->pixels->width, in->pixels->height) == in->pixels->bytes.size());
  // The clipboard holder receives what the paste worker wrote: the same content after a second trip
  // (pixels of an older program's form are the holder's to encode, never written again).
  const std::string written = holder_input(in->content);
  auto again = parse_holder_input(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->content == in->content && !again->pixels);
  // Written in small pieces, the input is the same bytes.
  std::string pieces;
  FUZZ_CHECK(write_holder_input(
      in->content,
      [&](std::string_view piece) {
        pieces += piece;
        return true;
      },
      1 + data.size() % 7));
  FUZZ_CHECK(pieces == written);
}

}  // namespace talvex::fuzz
