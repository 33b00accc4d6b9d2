#include "core/paste/holder_document.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The escapes of one letter, as {character, letter}, and "\/".
constexpr std::pair<char, char> kShortEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'},  {'\r', 'r'},   {'\t', 't'}};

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

std::string holder_header(const ClipboardContent& content, std::optional<SelectionTime> since) {
  auto count = [](const std::optional<std::string>& s) { return s ? Json(s->size()) : Json(nullptr); };
  Json files = nullptr;
  if (content.files) {
    files = Json::array();
    for (const auto& p : *content.files) files.push_back(p.size());
  }
  Json doc = Json::object();
  doc["files"] = std::move(files);
  doc["html"] = count(content.html);
  doc["image"] = content.image ? Json(content.image->bytes.size()) : Json(nullptr);
  doc["since"] = since ? since->value : 0u;
  doc["text"] = count(content.text);
  doc["type"] = content.image ? Json(content.image->type) : Json(nullptr);
  std::string out(kHolderFormLine);
  out += '\n';
  out += dump_json(doc);
  out += '\n';
  return out;
}

std::vector<std::string_view> holder_payload(const ClipboardContent& content) {
  std::vector<std::string_view> out;
  if (content.files) out.insert(out.end(), content.files->begin(), content.files->end());
  if (content.html) out.push_back(*content.html);
  if (content.image) out.push_back(content.image->bytes);
  if (content.text) out.push_back(*content.text);
  return out;
}

std::string holder_input(const ClipboardContent& content, std::optional<SelectionTime> since) {
  std::string out = holder_header(content, since);
  for (std::string_view piece : holder_payload(content)) out += piece;
  return out;
}

HolderSource holder_source(std::string_view input) {
  auto rest = std::make_shared<std::string_view>(input);
  return HolderSource{[rest](char* buf, std::size_t n) -> Result<std::size_t> {
                        n = std::min(n, rest->size());
                        std::memcpy(buf, rest->data(), n);
                        rest->remove_prefix(n);
                        return n;
                      },
                      input.size()};
}

namespace {

// The counts of the form's document.
struct HolderCounts {
  std::optional<std::vector<std::uint64_t>> files;
  std::optional<std::uint64_t> html, image, text;
  std::string type;
  std::uint32_t since = 0;
};

Result<HolderCounts> read_counts(std::string_view document) {
  auto doc = parse_json_strict(document);
  if (!doc) return std::unexpected(doc.error().wrap("bad document"));
  if (!doc->is_object()) return fail("bad document: not an object");
  HolderCounts counts;
  auto count = [&](const char* key, std::optional<std::uint64_t>& out) -> Result<void> {
    const Json* v = json_member(*doc, key);
    if (!v || v->is_null()) return {};
    out = json_uint(*v);
    if (!out) return fail(std::string("bad document: \"") + key + "\" is not a byte count");
    return {};
  };
  if (const Json* files = json_member(*doc, "files"); files && !files->is_null()) {
    if (!files->is_array()) return fail("bad document: \"files\" is not a list");
    counts.files.emplace();
    for (const Json& f : *files) {
      auto n = json_uint(f);
      if (!n) return fail("bad document: \"files\" holds something else than byte counts");
      counts.files->push_back(*n);
    }
  }
  for (auto [key, out] : {std::pair{"html", &counts.html}, {"image", &counts.image}, {"text", &counts.text}})
    if (auto r = count(key, *out); !r) return std::unexpected(r.error());
  std::optional<std::uint64_t> since;
  if (auto r = count("since", since); !r) return std::unexpected(r.error());
  if (since.value_or(0) > UINT32_MAX) return fail("bad document: \"since\" is not a server time");
  counts.since = static_cast<std::uint32_t>(since.value_or(0));
  if (counts.image) {
    const Json* type = json_member(*doc, "type");
    if (!type || !type->is_string() || !is_image_type(type->get_ref<const std::string&>()))
      return fail("bad document: the image has no image type");
    counts.type = type->get<std::string>();
  }
  return counts;
}

// Asks for the string's memory, not yet touched, in huge pages: a few hundred MB faulted in 4 KiB at
// a time cost the holder several times what copying them does.
void prefer_huge_pages(std::string& s) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + s.capacity()) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)s;
#endif
}

// The input as it is read: what was read ahead of the document lives in `ahead_`.
class InputReader {
 public:
  explicit InputReader(const HolderSource& source) : source_(source) {}

  // At least n bytes read ahead, unless the input ends first.
  Result<void> read_ahead(std::size_t n) {
    while (ahead_.size() - pos_ < n) {
      auto got = chunk();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
    }
    return {};
  }

  std::string_view ahead() const { return std::string_view(ahead_).substr(pos_); }

  // The next line, without its line feed; fails past max bytes or at the end.
  Result<std::string> line(std::size_t max) {
    for (std::size_t looked = 0;;) {
      const std::size_t nl = ahead().find('\n', looked);
      if (nl != std::string_view::npos) {
        if (nl > max) return fail("bad document: too long");
        std::string out(ahead().substr(0, nl));
        pos_ += nl + 1;
        return out;
      }
      looked = ahead().size();
      if (looked > max) return fail("bad document: too long");
      auto got = chunk();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("no line feed");
    }
  }

  // The next n bytes, as a string of their own.
  Result<std::string> bytes(std::uint64_t n) {
    if (source_.size && n > ahead().size() + (*source_.size - from_source_)) return fail("input shorter than counted");
    std::string out;
    // A size given by the document alone is taken as the bytes come; memory for up to 64 MiB is
    // asked for at once.
    out.reserve(static_cast<std::size_t>(source_.size ? n : std::min<std::uint64_t>(n, 64u << 20)));
    prefer_huge_pages(out);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, ahead().size()));
    out.append(ahead().substr(0, first));
    pos_ += first;
    while (out.size() < n) {
      const std::size_t had = out.size();
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - had, 1u << 20));
      Result<std::size_t> got = 0;
      out.resize_and_overwrite(had + want, [&](char* p, std::size_t) {
        got = source_.read(p + had, want);
        return had + (got ? *got : 0);
      });
      if (!got) return std::unexpected(got.error());
      from_source_ += *got;
      if (*got == 0) return fail("input shorter than counted");
    }
    return out;
  }

  // What is left, with what was read ahead.
  Result<std::string> rest() {
    ahead_.erase(0, pos_);
    pos_ = 0;
    for (;;) {
      auto got = chunk();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::move(ahead_);
    }
  }

 private:
  Result<std::size_t> chunk() {
    constexpr std::size_t kChunk = 64u << 10;
    const std::size_t had = ahead_.size();
    Result<std::size_t> got = 0;
    ahead_.resize_and_overwrite(had + kChunk, [&](char* p, std::size_t) {
      got = source_.read(p + had, kChunk);
      return had + (got ? *got : 0);
    });
    if (got) from_source_ += *got;
    return got;
  }

  const HolderSource& source_;
  std::string ahead_;
  std::size_t pos_ = 0;
  std::uint64_t from_source_ = 0;
};

Result<HolderInput> read_counted(InputReader& in) {
  auto document = in.line(kMaxHolderDocumentBytes);
  if (!document) return std::unexpected(document.error());
  auto counts = read_counts(*document);
  if (!counts) return std::unexpected(counts.error());
  HolderInput handed;
  if (counts->since != 0) handed.since = SelectionTime{counts->since};
  ClipboardContent& c = handed.content;
  auto take = [&](std::optional<std::uint64_t> n, std::optional<std::string>& out) -> Result<void> {
    if (!n) return {};
    auto bytes = in.bytes(*n);
    if (!bytes) return std::unexpected(bytes.error());
    out = std::move(*bytes);
    return {};
  };
  if (counts->files) {
    c.files.emplace();
    c.files->reserve(counts->files->size());
    for (std::uint64_t n : *counts->files) {
      auto path = in.bytes(n);
      if (!path) return std::unexpected(path.error());
      c.files->push_back(std::move(*path));
    }
  }
  if (auto r = take(counts->html, c.html); !r) return std::unexpected(r.error());
  std::optional<std::string> image;
  if (auto r = take(counts->image, image); !r) return std::unexpected(r.error());
  if (image) c.image = ClipboardImage{0, 0, std::move(*image), std::move(counts->type)};
  if (auto r = take(counts->text, c.text); !r) return std::unexpected(r.error());
  return handed;
}

}  // namespace

Result<HolderInput> read_holder_input(const HolderSource& source) {
  InputReader in(source);
  if (auto r = in.read_ahead(kHolderFormLine.size() + 1); !r) return std::unexpected(r.error());
  const std::string_view first = in.ahead().substr(0, kHolderFormLine.size() + 1);
  if (first.substr(0, kHolderFormLine.size()) == kHolderFormLine && first.ends_with('\n')) {
    (void)in.line(kHolderFormLine.size());
    return read_counted(in);
  }
  auto whole = in.rest();
  if (!whole) return std::unexpected(whole.error());
  return parse_holder_input(std::move(*whole));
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
