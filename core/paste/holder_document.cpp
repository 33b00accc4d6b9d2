#include "core/paste/holder_document.h"

#include <algorithm>

#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// A string as dump_json writes it, in pieces. A piece ends where the writer of the whole string
// starts a character (at a byte that is no continuation byte, or past three continuation bytes,
// which no sequence has), so an invalid sequence is replaced the same way either side of a cut.
bool write_json_string(std::string_view s, const HolderSink& sink, std::size_t piece_bytes) {
  if (!sink("\"")) return false;
  while (!s.empty()) {
    std::size_t n = std::min(std::max<std::size_t>(piece_bytes, 1), s.size());
    for (int k = 0; k < 3 && n < s.size() && is_continuation(s[n]); ++k) ++n;
    std::string quoted = dump_json(Json(std::string(s.substr(0, n))));
    if (!sink(std::string_view(quoted).substr(1, quoted.size() - 2))) return false;
    s.remove_prefix(n);
  }
  return sink("\"");
}

bool write_optional_string(const std::optional<std::string>& s, const HolderSink& sink, std::size_t piece_bytes) {
  return s ? write_json_string(*s, sink, piece_bytes) : sink("null");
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

Result<HolderInput> parse_holder_input(std::string input) {
  const auto nl = input.find('\n');
  if (nl == std::string::npos) return fail("no line feed");
  auto doc = parse_json_strict(std::string_view(input).substr(0, nl));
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
  if (const Json* img = json_member(*doc, "image"); img && json_bool(*img) == true) {
    const std::uint64_t len = uint_of("len");
    if (len > rest) return fail("image data shorter than its length");
    if (const Json* type = json_member(*doc, "type")) {
      // The image as served: the input's own buffer becomes its bytes.
      if (type->is_string() && is_image_type(type->get_ref<const std::string&>())) {
        ClipboardImage image;
        image.type = type->get<std::string>();
        input.erase(0, nl + 1);
        input.resize(static_cast<std::size_t>(len));
        image.bytes = std::move(input);
        c.image = std::move(image);
      }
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
  // The input is no longer needed once the document is parsed: a large text is held twice at most.
  std::string().swap(input);
  // Moved out of the document, not copied.
  auto take_string = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return std::move(it->get_ref<std::string&>());
  };
  c.text = take_string("text");
  c.html = take_string("html");
  return in;
}

}  // namespace talvex
