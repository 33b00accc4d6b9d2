#include "core/update/release_manifest.h"
#include "core/update/release_url.h"
#include "core/update/release_version.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/split.h"

namespace talvex::fuzz {
namespace {

void check_url(std::string_view text) {
  auto url = parse_release_url(text);
  if (!url) return;
  // The retry swaps the host and keeps everything else byte for byte.
  FUZZ_CHECK(url->text().size() == text.size());
  auto again = parse_release_url(url->text());
  FUZZ_CHECK(again && *again == *url);
  ReleaseUrl other = *url;
  other.host = "mirror.invalid";
  auto swapped = parse_release_url(other.text());
  FUZZ_CHECK(swapped && swapped->host == "mirror.invalid" && swapped->rest == url->rest &&
             swapped->port == url->port && swapped->userinfo == url->userinfo);
}

}  // namespace

// The update endpoint's manifest, then NUL-separated texts tried as addresses and versions.
void release_target(std::string_view data) {
  if (auto m = parse_release_manifest(data, {"linux-x86_64-deb", "linux-x86_64"})) {
    check_url(m->url);
    (void)parse_release_version(m->version);
  }

  const auto parts = split_at_nul(data);
  std::vector<ReleaseVersion> versions;
  for (auto part : parts) {
    check_url(part);
    if (auto v = parse_release_version(part)) versions.push_back(*v);
  }
  // The order is a total order: reflexive, antisymmetric and transitive.
  for (const auto& a : versions) {
    FUZZ_CHECK(compare_versions(a, a) == 0);
    for (const auto& b : versions) {
      const int ab = compare_versions(a, b);
      FUZZ_CHECK((ab > 0) == (compare_versions(b, a) < 0) && (ab == 0) == (compare_versions(b, a) == 0));
      for (const auto& c : versions)
        if (ab <= 0 && compare_versions(b, c) <= 0) FUZZ_CHECK(compare_versions(a, c) <= 0);
    }
  }
}

}  // namespace talvex::fuzz
