#include <cstring>
#include <memory>

#include "core/paste/holder_document.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {

void holder_target(std::string_view data) {
  // Whether the input comes whole from a file or a few bytes at a time from a pipe, it reads the same.
  auto in = read_holder_input(holder_source(data));
  auto rest = std::make_shared<std::string_view>(data);
  const std::size_t step = 1 + data.size() % 7;
  auto piped = read_holder_input(HolderSource{[rest, step](char* buf, std::size_t n) -> Result<std::size_t> {
                                                n = std::min({n, step, rest->size()});
                                                std::memcpy(buf, rest->data(), n);
                                                rest->remove_prefix(n);
                                                return n;
                                              },
                                              std::nullopt});
  FUZZ_CHECK(piped.has_value() == in.has_value());
  if (in) FUZZ_CHECK(*piped == *in);

  // The older form: long strings decoded in pieces read as the whole document does, whatever the
  // pieces' size.
  auto older = parse_holder_input(std::string(data));
  auto in_pieces = parse_holder_input(std::string(data), data.size() % 9);
  FUZZ_CHECK(in_pieces.has_value() == older.has_value());
  if (older) FUZZ_CHECK(*in_pieces == *older);

  for (const auto& got : {in, older}) {
    if (!got) continue;
    FUZZ_CHECK(!(got->content.image && got->pixels));  // one form or the other
    if (got->content.image) FUZZ_CHECK(is_image_type(got->content.image->type) && got->content.image->width == 0);
    if (got->pixels) FUZZ_CHECK(rgba_byte_count(got->pixels->width, got->pixels->height) == got->pixels->bytes.size());
    // The clipboard holder receives what the paste worker wrote: the same content and moment after a
    // second trip (pixels of an older program's form are the holder's to encode, never written again).
    auto again = read_holder_input(holder_source(holder_input(got->content, got->since)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->content == got->content && !again->pixels && again->since == got->since);
  }
}

}  // namespace talvex::fuzz
