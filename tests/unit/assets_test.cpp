/*
 * Checks how the page files are packed, looked up and served, and which content security policy
 * goes out with them. Some tests compare the embedded assets with the ui directory in the source
 * tree, so they need that tree at run time. The others build small tables through the packing
 * helpers, to reach fallbacks, damaged streams and policy merges. Requests go through serve_asset,
 * which picks a key, unpacks the body and adds a policy for HTML pages.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "config/app_context.h"
#include "config/page_assets.h"
#include "config/pack/asset_pack.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_b64(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // A 32-byte digest becomes 44 base64 characters plus a terminating NUL, so 64 bytes are enough.
  // The returned length leaves out the NUL.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A small table packed the way the build packs ui/, for cases the real page does not have.
class FixtureAssets {
 public:
  explicit FixtureAssets(std::vector<pack::PageFile> files, std::map<std::string, std::vector<CspHash>> inl = {},
                         std::vector<CspHash> global = {}) {
    // All streams are packed before the first entry is built, so streams_ no longer reallocates
    // once entries are made from its elements. Keep it declared before assets_, so that it is also
    // destroyed after it.
    for (auto& f : files) streams_.push_back(pack::brotli_pack(f.bytes));
    std::vector<PageAssetEntry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].path, streams_[i]});
    assets_ = PageAssets(std::move(entries), std::move(global), std::move(inl));
  }
  const PageAssets& operator*() const { return assets_; }

 private:
  std::vector<std::vector<std::uint8_t>> streams_;
  PageAssets assets_;
};

// Works in both directions: each file on disk must be found with equal bytes, and the set
// comparison then catches stored paths that have no file on disk.
TEST(PageAssets, HoldsEveryPageFileByteForByte) {
  auto assets = embedded_page_assets();
  auto ui = test::source_dir() / "ui";
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    // Keys are relative to ui with forward slashes and a leading one, so ui/app.js becomes
    // "/app.js".
    std::string key = "/" + std::filesystem::relative(e.path(), ui).generic_string();
    on_disk.insert(key);
    auto body = assets.lookup(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, slurp(e.path())) << key;
  }
  std::set<std::string> stored;
  for (const auto& e : assets.paths()) stored.insert(e.path);
  EXPECT_EQ(stored, on_disk);
  EXPECT_TRUE(on_disk.contains("/index.html"));
  EXPECT_TRUE(on_disk.contains("/app.js"));
}

TEST(PageAssets, ServesRequestPathsWithFallbacks) {
  auto assets = embedded_page_assets();
  auto policy = configured_content_security_policy();
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},         {"/index.html", "/index.html"},
      {"/app", "/index.html"},       {"/app.js", "/app.js"},       {"/app%2Ejs", "/app.js"},
      {"/style.css/", "/style.css"}, {"/nothing.png", "/index.html"}, {"/%zz", "/index.html"},
      {"/../app.js", "/index.html"},
  };
  // An escaped dot is decoded before the lookup and a trailing slash is ignored. A malformed
  // escape, a parent-directory step or an unknown name ends at the index page instead of failing.
  for (const auto& c : cases) {
    auto served = serve_asset(assets, policy, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->body, *assets.lookup(c.key)) << c.request;
  }
}

TEST(PageAssets, IndexPolicyCarriesTheHashOfTheServedScript) {
  auto assets = embedded_page_assets();
  auto policy = configured_content_security_policy();
  auto script = serve_asset(assets, policy, "/app.js");
  ASSERT_TRUE(script);
  std::string hash = "'sha256-" + sha256_b64(script->body) + "'";
  // The opening quote and "sha256-" take 8 characters, the base64 digest 44 and the closing quote
  // 1, which makes 53.
  ASSERT_EQ(hash.size(), 53u);

  auto page = serve_asset(assets, policy, "/");
  ASSERT_TRUE(page && page->content_security_policy);
  // The plain append is right only while the configured policy has no script-src of its own.
  // Otherwise the hash would join that directive, as the policy merge test below shows.
  EXPECT_EQ(*page->content_security_policy, policy + "; script-src 'self' " + hash);
  // The style directive must stay without a hash, because browsers ignore 'unsafe-inline' in a
  // directive that also lists one.
  EXPECT_NE(page->content_security_policy->find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_EQ(page->content_type, "text/html");

  struct Typed {
    const char* request;
    const char* type;
  } others[] = {{"/app.js", "text/javascript"}, {"/style.css", "text/css"}};
  for (const auto& o : others) {
    auto s = serve_asset(assets, policy, o.request);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->content_type, o.type);
    EXPECT_FALSE(s->content_security_policy) << o.request;
  }
}

TEST(PageAssets, FallbacksTypesAndDamagedStreams) {
  // The font bytes contain a NUL, so their length of 10 is given explicitly; built from the bare
  // literal, the string would end after "wOF2".
  FixtureAssets assets({{"/about.html", "<p>about"},
                        {"/docs/index.html", "<p>docs"},
                        {"/docs.json", "{}"},
                        {"/font.bin", std::string("wOF2\0\1rest", 10)},
                        {"/data.json", "[1]"}});
  struct Case {
    const char* request;
    // An empty key means that nothing may be served, which happens here because this table has no
    // "/index.html" to fall back on.
    std::optional<const char*> key;
    const char* type;
  } cases[] = {
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs.json", "/docs.json", "application/json"},
      {"/font.bin", "/font.bin", "application/font-woff"},
      {"/", std::nullopt, ""},  // no index page: not found
      {"/missing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(*assets, "default-src 'self'", c.request);
    // Stops on a mismatch, so the lines after the skip can read both the result and the expected
    // key.
    ASSERT_EQ(s.has_value(), c.key.has_value()) << c.request;
    if (!s) continue;
    EXPECT_EQ(s->key, *c.key) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
    EXPECT_EQ(s->content_security_policy.has_value(), s->key.ends_with(".html")) << c.request;
  }

  // A stream that does not decode counts as absent, so the next fallback answers.
  auto good = pack::brotli_pack("<p>index");
  // Half of a valid stream tests truncation, while the four junk bytes test data that was never a
  // stream. Both candidates for "/page" are damaged, which leaves only the index page.
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0xff};
  PageAssets damaged({{"/page", junk}, {"/page.html", cut}, {"/index.html", good}}, {}, {});
  EXPECT_FALSE(damaged.lookup("/page"));
  EXPECT_FALSE(damaged.lookup("/page.html"));
  auto s = serve_asset(damaged, "", "/page");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "/index.html");
  EXPECT_FALSE(s->content_security_policy);  // no configured policy, none sent
}

TEST(PageAssets, PolicyGetsSelfOnceThenHashesPerPage) {
  // The global script hash must show up on both pages, while the hashes listed for "/other.html"
  // must appear on that page only.
  std::vector<CspHash> global = {{CspHash::Kind::Script, "'sha256-G'"}};
  FixtureAssets assets({{"/index.html", "<p>"}, {"/other.html", "<p>"}},
                       {{"/other.html", {{CspHash::Kind::Script, "'sha256-I'"}, {CspHash::Kind::Style, "'sha256-S'"}}}},
                       global);
  struct Case {
    const char* policy;
    const char* request;
    const char* expected;
  } cases[] = {
      {"default-src 'self'", "/index.html", "default-src 'self'; script-src 'self' 'sha256-G'"},
      {"script-src 'self' blob:;style-src 'unsafe-inline'", "/other.html",
       "script-src 'self' blob: 'sha256-G' 'sha256-I'; style-src 'unsafe-inline' 'self' 'sha256-S'"},
      {"  img-src data: ;  ", "/index.html", "img-src data:; script-src 'self' 'sha256-G'"},
  };
  // A missing directive is created with 'self' first. An existing one keeps its sources and gains
  // 'self' only if it lacks it, so script-src stays at one 'self' while style-src gets it after
  // 'unsafe-inline'. Global hashes come before those of the page, and stray spaces and empty
  // directives disappear.
  for (const auto& c : cases) {
    auto s = serve_asset(*assets, c.policy, c.request);
    ASSERT_TRUE(s && s->content_security_policy);
    EXPECT_EQ(*s->content_security_policy, c.expected) << c.policy;
  }
}

TEST(AssetPack, InlineScriptsAndHashes) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  } cases[] = {
      {R"(<script src="app.js"></script>)", {}},
      {R"(<script>a()</script><p><SCRIPT type="module">b</SCRIPT>)", {"a()", "b"}},
      {R"(<script data-src="x">y</script>)", {"y"}},
      {R"(<script></script><script src=app.js>ignored</script>)", {}},
  };
  // A script with a src attribute is left out even if it has a body, but data-src does not count
  // as src. Tag names match in either case, and empty bodies yield nothing.
  for (const auto& c : cases) EXPECT_EQ(pack::inline_scripts(c.html), c.scripts) << c.html;
  EXPECT_EQ(pack::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A single repeated byte packs into a tiny stream, so this covers output far larger than its
  // input.
  EXPECT_EQ(*unpack_brotli(pack::brotli_pack(std::string(100000, 'x'))), std::string(100000, 'x'));
}

}  // namespace
}  // namespace talvex
