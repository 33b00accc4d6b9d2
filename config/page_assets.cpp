/*
 * Turns a request path into a response: the path is decoded, several table keys are tried in turn,
 * and the first one found is unpacked and given a content type. An HTML page also gets a policy,
 * made by splitting the configured one into directives, adding the page's hash sources and joining
 * the parts again. PageAssets is filled by its constructor and only read afterwards. Its entries
 * merely point at the compressed bytes, so those have to outlive the table.
 */
#include "config/page_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace talvex {

PageAssets::PageAssets(std::vector<PageAssetEntry> entries, std::vector<CspHash> global_hashes,
                       std::map<std::string, std::vector<CspHash>> inline_hashes)
    : entries_(std::move(entries)), global_hashes_(std::move(global_hashes)) {
  // The index holds positions rather than pointers, so it stays valid when the object is copied or
  // moved. With a duplicate path, emplace keeps the first entry.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].path, i);
  // Moved into a map with a transparent comparator, so that a string_view can be looked up without
  // building a string.
  for (auto& [k, v] : inline_hashes) inline_hashes_.emplace(k, std::move(v));
}

std::optional<std::string> unpack_brotli(std::span<const std::uint8_t> stream, std::size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(size_hint);
  std::array<std::uint8_t, 4096> buf;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult r;
  // Each round offers the whole buffer again, while the decoder state, next_in and avail_in carry
  // on from the last one. What a round wrote is the buffer size less avail_out: 4096 - 2288 = 1808
  // bytes.
  do {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream stops asking for input; only a finished one counts.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> PageAssets::lookup(std::string_view path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  const auto& stream = entries_[it->second].brotli;
  // The compressed length is just a starting capacity; the output grows past it as needed.
  return unpack_brotli(stream, stream.size());
}

std::vector<CspHash> PageAssets::script_hashes_for(std::string_view path) const {
  std::vector<CspHash> out = global_hashes_;
  if (auto it = inline_hashes_.find(path); it != inline_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has i + 2 = 2 < 3 and becomes 4 * 16 + 1 = 65,
    // "A". A cut-off "%4" or a non-hex "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view body) {
  // The content decides first, as a browser would sniff it; fonts go out under the one type the
  // web view accepts for both WOFF flavours.
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // No signature matched, so the key's ending decides. The comparison is case-sensitive.
  auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Cuts a policy at semicolons, then each part at white space; the first word is the name, the rest
// are sources. "img-src 'self' data:;" gives one directive with two sources, as the blank part
// after the semicolon is skipped.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    bool first = true;
    while (!part.empty()) {
      auto sp = part.find_first_of(" \t\n\r");
      auto tok = part.substr(0, sp);
      part = sp == std::string_view::npos ? std::string_view{} : trim(part.substr(sp));
      if (first) {
        d.name = std::string(tok);
        first = false;
      } else {
        d.sources.emplace_back(tok);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, std::string_view directive, const std::vector<CspHash>& hashes,
                 CspHash::Kind kind) {
  std::vector<std::string> add;
  for (const auto& h : hashes)
    if (h.kind == kind) add.push_back(h.source);
  // Without a hash of this kind the directive is not created. An empty style-src would block all
  // styles instead of leaving them to default-src.
  if (add.empty()) return;
  Directive* d = nullptr;
  for (auto& x : policy)
    if (x.name == directive) d = &x;
  if (!d) {
    policy.push_back({std::string(directive), {}});
    // Taken after push_back, which may move the elements.
    d = &policy.back();
  }
  // A new script-src takes over from default-src for scripts, so without 'self' the page's own
  // script files would no longer be covered by it.
  if (std::find(d->sources.begin(), d->sources.end(), "'self'") == d->sources.end()) d->sources.push_back("'self'");
  d->sources.insert(d->sources.end(), add.begin(), add.end());
}

}  // namespace

// With one script hash, "default-src 'self'" becomes "default-src 'self'; script-src 'self' "
// followed by the hash. Spacing is normalised on the way.
std::string page_policy(std::string_view policy, const std::vector<CspHash>& hashes) {
  auto directives = split_policy(policy);
  add_sources(directives, "script-src", hashes, CspHash::Kind::Script);
  add_sources(directives, "style-src", hashes, CspHash::Kind::Style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const PageAssets& assets, std::string_view policy,
                                       std::string_view request_path) {
  std::string_view raw = request_path;
  // Makes "/help/" and "/help" the same request, and turns "/" into the empty path that stands for
  // the index page.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/help" the keys are "/help", "/help.html", "/help/index.html" and "/index.html". The last
  // makes an unknown path answer with the index page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = assets.lookup(key);
    if (!body) continue;
    ServedAsset out;
    out.key = key;
    out.content_type = content_type_for(key, *body);
    // Type and hashes go by the key that answered, not by the requested path: after a fall-back to
    // "/index.html" the inline scripts to be permitted are those of the index page.
    if (key.ends_with(".html") && !policy.empty())
      out.content_security_policy = page_policy(policy, assets.script_hashes_for(key));
    out.body = std::move(*body);
    return out;
  }
  return std::nullopt;
}

}  // namespace talvex
