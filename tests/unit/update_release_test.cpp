/*
 * Exercises the three parsers an update check is built on: release versions, release URLs and the
 * JSON manifest. Each test runs a table of good inputs, comparing the parsed fields, and then a
 * list of inputs that must be refused outright. The tests work on strings alone, with no files,
 * network or shared state.
 */
#include <gtest/gtest.h>

#include "core/update/release_manifest.h"
#include "core/update/release_url.h"
#include "core/update/release_version.h"

namespace talvex {
namespace {

// Returns 99 when either text does not parse. ASSERT macros cannot be used in a function that
// returns a value, so the failure is recorded with EXPECT and the early return keeps the empty
// results from being dereferenced.
int cmp(const char* a, const char* b) {
  auto x = parse_release_version(a);
  auto y = parse_release_version(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  if (!x || !y) return 99;
  return compare_versions(*x, *y);
}

// Numbers compare as numbers, so 0.1.100 is above 0.1.20 and beta.11 above beta.2. Within a
// pre-release, a numeric part ranks below a word and a longer list above its own prefix. Build
// data after the plus sign does not count. The row 18446744073709551615 is the largest 64-bit
// value and must still parse.
TEST(ReleaseVersion, OrderFollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.1.21", "0.1.20", 1},     {"0.1.20", "0.1.20", 0},     {"0.1.19", "0.1.20", -1},
      {"0.1.100", "0.1.20", 1},    {"0.2.0", "0.1.99", 1},      {"1.0.0", "0.99.99", 1},
      {"0.1.21-beta", "0.1.20", 1}, {"0.1.20-rc.1", "0.1.20", -1},  // a pre-release is below its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"0.1.20+build.7", "0.1.20", 0},  {"v0.1.21", "0.1.20", 1},
      {"18446744073709551615.0.0", "0.1.20", 1},
  };
  for (const auto& c : cases) {
    // The comparison has to return exactly -1, 0 or 1 here, not just a value of the right sign.
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(cmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseVersion, MalformedVersionsAreRefused) {
  // 18446744073709551616 is one more than 64 bits can hold and must be refused instead of wrapping
  // to 0. Unlike deb versions, surrounding blanks are not trimmed.
  for (const char* text : {"", "0.1", "0.1.20.1", "01.1.20", "0.1.x", "0.1.20-", "0.1.20-a..b", "0.1.20-01",
                           " 0.1.20", "0.1.-20", "18446744073709551616.0.0", "0.1.20+"})
    EXPECT_FALSE(parse_release_version(text)) << text;
}

TEST(ReleaseUrl, PartsRoundTripAndTheHostIsReplaceable) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* rest;
  } cases[] = {
      {"https://dl.example.com/a/b.deb?x=1#f", "https", "dl.example.com", "", "/a/b.deb?x=1#f"},
      {"HTTPS://User:pw@DL.Example.com:8443/p", "https", "dl.example.com", ":8443", "/p"},
      {"https://127.0.0.1:4431", "https", "127.0.0.1", ":4431", ""},
      {"https://[::1]:9/x", "https", "[::1]", ":9", "/x"},
      {"http://h?q", "http", "h", "", "?q"},
  };
  for (const auto& c : cases) {
    // Scheme and host come back in lower case, the port keeps its colon and is empty when not
    // given, and rest starts at the path or query and runs to the end unchanged.
    auto u = parse_release_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->rest, c.rest);
  }
  // User name and password show up in none of the fields compared above, yet text() has to put
  // them back when the host is swapped.
  auto u = *parse_release_url("https://me:pw@a.example:8443/p/q.deb?v=2#frag");
  u.host = "b.example";
  EXPECT_EQ(u.text(), "https://me:pw@b.example:8443/p/q.deb?v=2#frag");
  for (const char* text : {"", "dl.example.com/x", "https://", "https://:443/", "https://h:44x/", "https://h /x",
                           "https://h/\n", "1https://h/"})
    EXPECT_FALSE(parse_release_url(text)) << text;
}

TEST(ReleaseManifest, PlatformEntryOrTopLevelPackage) {
  // The order is the preference: the package-specific key is tried before the general one.
  const std::vector<std::string> keys{"linux-x86_64-deb", "linux-x86_64"};
  auto m = parse_release_manifest(R"({"version":"0.1.21","notes":"n","pub_date":"2026-01-02T03:04:05Z",
      "platforms":{"linux-x86_64":{"url":"https://h/generic","signature":"g"},
                   "linux-x86_64-deb":{"url":"https://h/deb","signature":"d"},
                   "windows-x86_64":{"url":"https://h/w","signature":"w"}}})",
                                  keys);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->version, "0.1.21");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->url, "https://h/deb");
  EXPECT_EQ(m->signature, "d");
  // Without an entry for the deb key, the general platform entry is taken.
  m = parse_release_manifest(R"({"version":"0.1.21","platforms":{"linux-x86_64":{"url":"https://h/g","signature":"g"}}})",
                             keys);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, "https://h/g");
  // With no platforms at all, the top-level url and signature apply, and a null notes field is
  // tolerated.
  m = parse_release_manifest(R"({"version":"0.1.21","url":"https://h/top","signature":"t","notes":null})", keys);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, "https://h/top");

  // A platform entry without a signature is refused, and so is a manifest that names the version
  // twice, where two readers could disagree on which one counts.
  for (const char* bad : {"", "[]", "{\"version\":1}", R"({"url":"https://h","signature":"s"})",
                          R"({"version":"0.1.21","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                          R"({"version":"0.1.21","platforms":{"linux-x86_64":{"url":"u"}}})",
                          R"({"version":"0.1.21","platforms":[]})",
                          R"({"version":"0.1.21","version":"0.1.22","url":"u","signature":"s"})"})
    EXPECT_FALSE(parse_release_manifest(bad, keys)) << bad;
}

}  // namespace
}  // namespace talvex
