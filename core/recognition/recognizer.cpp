/*
 * Cleans engine text in two passes: markers become spaces first, so the second pass can merge them
 * with the white space around them.
 */
#include "core/recognition/recognizer.h"

#include "core/runtime/utf8.h"

namespace talvex {

std::string clean_recognized_text(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw.substr(i, 5) == "<unk>") {
      text.push_back(' ');
      i += 5;
    } else {
      text.push_back(raw[i++]);
    }
  }
  std::string out;
  bool gap = false;
  for (char32_t c : utf8_decode(text)) {
    if (is_white_space(c)) {
      gap = true;
      continue;
    }
    // A gap is written only once another character follows, which trims both ends.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    utf8_append(out, c);
  }
  return out;
}

}  // namespace talvex
