#include "core/paste/holder_document.h"

#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {

std::string holder_input(const ClipboardContent& content, const RgbaPixels* pixels) {
  Json doc = Json::object();
  bool files_ok = content.files.has_value();
  if (files_ok)
    for (const auto& p : *content.files) files_ok = files_ok && utf8_valid(p);
  if (files_ok) {
    Json files = Json::array();
    for (const auto& p : *content.files) files.push_back(p);
    doc["files"] = std::move(files);
  } else {
    doc["files"] = nullptr;
  }
  doc["h"] = pixels ? pixels->height : 0u;
  doc["html"] = content.html ? Json(*content.html) : Json(nullptr);
  doc["image"] = pixels != nullptr;
  doc["len"] = pixels ? static_cast<std::uint64_t>(pixels->bytes.size()) : 0u;
  doc["text"] = content.text ? Json(*content.text) : Json(nullptr);
  doc["w"] = pixels ? pixels->width : 0u;
  std::string out = dump_json(doc);
  out += '\n';
  if (pixels) out.append(reinterpret_cast<const char*>(pixels->bytes.data()), pixels->bytes.size());
  return out;
}

Result<HolderInput> parse_holder_input(std::string_view input) {
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return fail("no line feed");
  auto doc = parse_json_strict(input.substr(0, nl));
  if (!doc) return std::unexpected(doc.error().wrap("bad document"));
  std::string_view rest = input.substr(nl + 1);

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
    std::uint64_t len = uint_of("len");
    if (len > rest.size()) return fail("image data shorter than its length");
    std::uint64_t w = uint_of("w"), h = uint_of("h");
    auto expected = rgba_byte_count(w, h);
    if (expected && *expected == len && w <= UINT32_MAX && h <= UINT32_MAX) {
      RgbaPixels image;
      image.width = static_cast<std::uint32_t>(w);
      image.height = static_cast<std::uint32_t>(h);
      image.bytes.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      in.pixels = std::move(image);
    }
  }
  // Moved out of the document, not copied: a handed-over text may be large.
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
