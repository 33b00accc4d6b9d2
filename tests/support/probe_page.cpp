/*
 * Packs the probe page's fixture folder into static tables on the first call and builds a
 * PageAssets from them on each call. call_once makes later or concurrent callers wait for the
 * finished tables.
 */
#include "tests/support/probe_page.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/pack/asset_pack.h"
#include "tests/support/test_util.h"

namespace talvex::test {

PageAssets probe_page_assets() {
  // The table refers to its streams, so they live as long as the process.
  static std::vector<std::vector<std::uint8_t>> streams;
  static std::vector<PageAssetEntry> entries;
  static std::vector<CspHash> hashes;
  static std::once_flag once;
  std::call_once(once, [] {
    auto root = source_dir() / "tests" / "fixtures" / "probe_page";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
    // A directory is listed in no fixed order; sorting gives the same table in each run.
    std::sort(files.begin(), files.end());
    streams.reserve(files.size());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      streams.push_back(pack::brotli_pack(ss.str()));
      // The hash covers the script's unpacked text, since a browser checks the source it runs, not
      // the compressed stream.
      if (f.extension() == ".js") hashes.push_back({CspHash::Kind::Script, pack::sha256_source(ss.str())});
    }
    // A second loop, because the entries refer to streams, which must have stopped growing by
    // then.
    for (std::size_t i = 0; i < files.size(); ++i)
      entries.push_back({"/" + files[i].filename().string(), streams[i]});
  });
  return PageAssets(entries, hashes, {{"/index.html", {}}});
}

}  // namespace talvex::test
