/*
 * Turns manifest text into a ReleaseManifest, or an error that says which member is at fault. The
 * version, notes and date are read from the top object, while the address and signature are read
 * together from one entry: the top object itself, or the platform entry picked by the caller's key
 * order.
 */
#include "core/update/release_manifest.h"

#include "core/runtime/json.h"

namespace talvex {
namespace {

Result<std::string> text_member(const Json& obj, std::string_view key, bool required) {
  const Json* v = json_member(obj, key);
  // A JSON null counts as absent, so an optional member set to null gives an empty text.
  if (!v || v->is_null()) {
    if (required) return fail("the release manifest has no \"" + std::string(key) + "\"");
    return std::string();
  }
  auto s = json_string(*v);
  if (!s) return fail("the release manifest's \"" + std::string(key) + "\" is not a text");
  return *s;
}

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view text, const std::vector<std::string>& platform_keys) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error().wrap("the release manifest is not valid JSON"));
  if (!doc->is_object()) return fail("the release manifest is not a JSON object");
  ReleaseManifest m;
  auto version = text_member(*doc, "version", true);
  if (!version) return std::unexpected(version.error());
  m.version = *version;
  auto notes = text_member(*doc, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = text_member(*doc, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  m.pub_date = *date;

  const Json* entry = &*doc;
  if (const Json* platforms = json_member(*doc, "platforms")) {
    if (!platforms->is_object()) return fail("the release manifest's \"platforms\" is not an object");
    // Once "platforms" exists, a top-level address is no longer used. The first key found wins:
    // with linux-x86_64-deb before linux-x86_64, the general entry serves only when the specific
    // one is missing.
    entry = nullptr;
    for (const auto& key : platform_keys)
      if ((entry = json_member(*platforms, key))) break;
    if (!entry) return fail("the release has no package for " + (platform_keys.empty() ? "" : platform_keys.back()));
    if (!entry->is_object()) return fail("the release manifest's platform entry is not an object");
  }
  auto url = text_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto sig = text_member(*entry, "signature", true);
  if (!sig) return std::unexpected(sig.error());
  m.url = *url;
  m.signature = *sig;
  return m;
}

}  // namespace talvex
