#include "core/paste/holder_document.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The escapes of one letter, as {character, letter}. "\/" is read too, and never written.
constexpr std::pair<char, char> kShortEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'},  {'\r', 'r'},   {'\t', 't'}};

// A piece of a string as dump_json writes it inside the quotes. Valid UTF-8 is escaped here, a byte
// at a time (the library's writer decodes every character, which dominates a hand-off of a large
// text); a piece with invalid sequences goes through the library, which replaces them.
std::string escaped(std::string_view piece) {
  if (!utf8_valid(piece)) {
    std::string quoted = dump_json(Json(std::string(piece)));
    return quoted.substr(1, quoted.size() - 2);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(piece.size() + piece.size() / 8);
  std::size_t plain = 0;  // bytes that stand for themselves, copied as one run
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    out.append(piece.substr(plain, i - plain));
    plain = i + 1;
    out += '\\';
    const auto* e = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes), [&](auto p) { return p.first == c; });
    if (e != std::end(kShortEscapes)) {
      out += e->second;
    } else {
      out += "u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xf];
    }
  }
  out.append(piece.substr(plain));
  return out;
}

// A string as dump_json writes it, in pieces. A piece ends where the writer of the whole string
// starts a character (at a byte that is no continuation byte, or past three continuation bytes,
// which no sequence has), so an invalid sequence is replaced the same way either side of a cut.
bool write_json_string(std::string_view s, const HolderSink& sink, std::size_t piece_bytes) {
  if (!sink("\"")) return false;
  while (!s.empty()) {
    std::size_t n = std::min(std::max<std::size_t>(piece_bytes, 1), s.size());
    for (int k = 0; k < 3 && n < s.size() && is_continuation(s[n]); ++k) ++n;
    if (!sink(escaped(s.substr(0, n)))) return false;
    s.remove_prefix(n);
  }
  return sink("\"");
}

bool write_optional_string(const std::optional<std::string>& s, const HolderSink& sink, std::size_t piece_bytes) {
  return s ? write_json_string(*s, sink, piece_bytes) : sink("null");
}

// A long "text" or "html" value of the top-level object, found by a scan that knows only where
// strings, brackets and members are: its quotes' place in the document.
struct LongValue {
  bool html;
  std::size_t begin, end;  // the opening quote; one past the closing quote
};

// Where each string at `i` (a quote) ends, one past its closing quote; npos when it does not.
std::size_t string_end(std::string_view doc, std::size_t i) {
  for (++i; i < doc.size(); ++i) {
    if (doc[i] == '\\') ++i;
    else if (doc[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The "text" and "html" values longer than `longer_than` (keys written plainly; any other form is
// read the ordinary way). A document the scan does not follow gives none: the strict reader judges it.
std::vector<LongValue> long_values(std::string_view doc, std::size_t longer_than) {
  std::vector<LongValue> out;
  int depth = 0;
  char before = 0;          // the last character outside strings that is not white space
  std::string_view key;     // the last key of the top-level object
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '"') {
      const std::size_t end = string_end(doc, i);
      if (end == std::string_view::npos) return {};
      if (depth == 1 && (before == '{' || before == ',')) {
        key = doc.substr(i, end - i);
      } else if (depth == 1 && before == ':' && end - i > longer_than && (key == "\"text\"" || key == "\"html\"")) {
        out.push_back({key == "\"html\"", i, end});
      }
      i = end - 1;
      before = '"';
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
  }
  return out;
}

// The length of the escape or character at `i` of a string's inside, so that a piece never ends
// inside one: an escape (a \u escape of a high surrogate with the \u escape after it), or a UTF-8
// lead byte with its continuation bytes.
std::size_t unit_length(std::string_view s, std::size_t i) {
  if (s[i] == '\\') {
    if (i + 1 < s.size() && s[i + 1] == 'u') {
      const bool high = i + 5 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
                        std::string_view("89abAB").find(s[i + 3]) != std::string_view::npos;
      return high && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? 12 : 6;
    }
    return 2;
  }
  std::size_t n = 1;
  while (n < 4 && i + n < s.size() && is_continuation(s[i + n])) ++n;
  return n;
}

// Appends a piece of a string's inside, decoded, to `out` when it is valid UTF-8 with no other escapes
// than the short ones; otherwise leaves `out` as it was and answers false, and the strict reader
// judges the piece (\u escapes, control characters, broken sequences). Its reader decodes every
// character, which dominates a hand-off of a large text.
bool unescape_plain(std::string_view piece, std::string& out) {
  if (!utf8_valid(piece)) return false;
  const std::size_t had = out.size();
  std::size_t plain = 0;  // bytes that stand for themselves, copied as one run
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (static_cast<unsigned char>(c) < 0x20) {
      out.resize(had);
      return false;
    }
    if (c != '\\') continue;
    out.append(piece.substr(plain, i - plain));
    const char letter = i + 1 < piece.size() ? piece[++i] : 'u';
    const auto* e =
        std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes), [&](auto p) { return p.second == letter; });
    if (letter == '/') {
      out += '/';
    } else if (e != std::end(kShortEscapes)) {
      out += e->first;
    } else {
      out.resize(had);
      return false;
    }
    plain = i + 1;
  }
  out.append(piece.substr(plain));
  return true;
}

// A string's inside decoded by the strict reader piece by piece, each decoded piece handed to `emit`
// before the next is read. Each piece is read as a string of its own; pieces end between escapes and
// characters, so the verdict and the result are those of the whole. A decoded piece is never longer
// than its escaped form.
template <class Emit>
Result<void> decode_pieces(std::string_view inside, std::size_t piece_bytes, Emit emit) {
  std::string decoded;
  for (std::size_t i = 0; i < inside.size();) {
    std::size_t end = i;
    while (end < inside.size() && end - i < std::max<std::size_t>(piece_bytes, 1)) end += unit_length(inside, end);
    end = std::min(end, inside.size());
    decoded.clear();
    if (!unescape_plain(inside.substr(i, end - i), decoded)) {
      std::string piece;
      piece.reserve(end - i + 2);
      piece += '"';
      piece += inside.substr(i, end - i);
      piece += '"';
      auto value = parse_json_strict(piece);
      if (!value) return std::unexpected(value.error());
      decoded = std::move(value->get_ref<std::string&>());
    }
    emit(std::string_view(decoded));
    i = end;
  }
  return {};
}

std::string_view inside_of(std::string_view input, const LongValue& v) {
  return input.substr(v.begin + 1, v.end - v.begin - 2);
}

// The value decoded into a string of its own.
Result<std::string> decode_long_string(std::string_view input, const LongValue& v, std::size_t piece_bytes) {
  std::string out;
  out.reserve(v.end - v.begin);
  auto done = decode_pieces(inside_of(input, v), piece_bytes, [&](std::string_view d) { out += d; });
  if (!done) return std::unexpected(done.error());
  return out;
}

// The value decoded over the start of `input` itself: the decoded bytes never pass the escaped ones
// still to be read. Its decoded length.
Result<std::size_t> decode_in_place(std::string& input, const LongValue& v, std::size_t piece_bytes) {
  std::size_t written = 0;
  auto done = decode_pieces(inside_of(input, v), piece_bytes, [&](std::string_view d) {
    std::memmove(input.data() + written, d.data(), d.size());
    written += d.size();
  });
  if (!done) return std::unexpected(done.error());
  return written;
}

}  // namespace

bool write_holder_input(const ClipboardContent& content, const HolderSink& sink, std::size_t piece_bytes) {
  bool files_ok = content.files.has_value();
  if (files_ok)
    for (const auto& p : *content.files) files_ok = files_ok && utf8_valid(p);
  Json files = nullptr;
  if (files_ok) {
    files = Json::array();
    for (const auto& p : *content.files) files.push_back(p);
  }
  const ClipboardImage* image = content.image ? &*content.image : nullptr;
  const std::string len = std::to_string(image ? image->bytes.size() : 0);
  return sink("{\"files\":" + dump_json(files) + ",\"h\":0,\"html\":") &&
         write_optional_string(content.html, sink, piece_bytes) &&
         sink(std::string(",\"image\":") + (image ? "true" : "false") + ",\"len\":" + len + ",\"text\":") &&
         write_optional_string(content.text, sink, piece_bytes) &&
         sink(",\"type\":" + (image ? dump_json(Json(image->type)) : std::string("null")) + ",\"w\":0}\n") &&
         (!image || image->bytes.empty() || sink(image->bytes));
}

std::string holder_input(const ClipboardContent& content) {
  std::string out;
  write_holder_input(content, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

Result<HolderInput> parse_holder_input(std::string input, std::size_t piece_bytes) {
  const auto nl = input.find('\n');
  if (nl == std::string::npos) return fail("no line feed");
  // The reader holds a string it reads about three times over (its lexer keeps two buffers of it
  // beside the input): a long text or HTML is taken out of the document and decoded in pieces, and
  // the rest, with null in its place, is read whole.
  const std::string_view whole = std::string_view(input).substr(0, nl);
  const auto outlined = long_values(whole, piece_bytes);
  std::string rest_of_document;
  std::size_t from = 0;
  for (const LongValue& v : outlined) {
    rest_of_document.append(whole.substr(from, v.begin - from)).append("null");
    from = v.end;
  }
  rest_of_document.append(whole.substr(from));
  auto doc = parse_json_strict(rest_of_document);
  if (!doc) return std::unexpected(doc.error().wrap("bad document"));
  const std::size_t rest = input.size() - nl - 1;

  HolderInput in;
  ClipboardContent& c = in.content;
  if (!doc->is_object()) return in;
  if (const Json* files = json_member(*doc, "files"); files && files->is_array()) {
    std::vector<std::string> paths;
    for (const auto& f : *files)
      if (f.is_string()) paths.push_back(f.get<std::string>());
    c.files = std::move(paths);
  }
  auto uint_of = [&](const char* key) -> std::uint64_t {
    const Json* v = json_member(*doc, key);
    return v ? json_uint(*v).value_or(0) : 0;
  };
  std::optional<std::string> served_type;  // an image as served, whose bytes the input's buffer becomes
  std::uint64_t len = 0;
  if (const Json* img = json_member(*doc, "image"); img && json_bool(*img) == true) {
    len = uint_of("len");
    if (len > rest) return fail("image data shorter than its length");
    if (const Json* type = json_member(*doc, "type")) {
      if (type->is_string() && is_image_type(type->get_ref<const std::string&>())) served_type = type->get<std::string>();
    } else {
      const std::uint64_t w = uint_of("w"), h = uint_of("h");
      auto expected = rgba_byte_count(w, h);
      if (expected && *expected == len && w <= UINT32_MAX && h <= UINT32_MAX) {
        RgbaPixels image;
        image.width = static_cast<std::uint32_t>(w);
        image.height = static_cast<std::uint32_t>(h);
        const auto* first = reinterpret_cast<const std::uint8_t*>(input.data() + nl + 1);
        image.bytes.assign(first, first + len);
        in.pixels = std::move(image);
      }
    }
  }
  // Without an image as served, the first long value is decoded over the input's own buffer, which
  // becomes its string: a long text is then held once, beside what a piece takes.
  std::optional<std::string> long_text, long_html;
  std::optional<std::size_t> in_place;  // its decoded length
  const LongValue* in_place_value = nullptr;
  for (const LongValue& v : outlined) {
    if (!served_type && !in_place) {
      auto n = decode_in_place(input, v, piece_bytes);
      if (!n) return std::unexpected(n.error().wrap("bad document"));
      in_place = *n;
      in_place_value = &v;
      continue;
    }
    auto value = decode_long_string(input, v, piece_bytes);
    if (!value) return std::unexpected(value.error().wrap("bad document"));
    (v.html ? long_html : long_text) = std::move(*value);
  }
  if (served_type) {
    input.erase(0, nl + 1);
    input.resize(static_cast<std::size_t>(len));
    c.image = ClipboardImage{0, 0, std::move(input), std::move(*served_type)};
  } else if (in_place) {
    input.resize(*in_place);
    (in_place_value->html ? long_html : long_text) = std::move(input);
  }
  std::string().swap(input);
  // Moved out of the document, not copied.
  auto take_string = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  c.text = long_text ? std::move(long_text) : take_string("text");
  c.html = long_html ? std::move(long_html) : take_string("html");
  return in;
}

}  // namespace talvex
