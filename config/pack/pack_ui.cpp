// Packs the page folder into the C++ table the program is built with:
//   talvex_pack_ui <page folder> <output .cpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/pack/asset_pack.h"

namespace fs = std::filesystem;

// A file that cannot be opened has its fail bit set without end-of-file, so it throws. An empty
// file only marks ss as failed, which is not tested, and yields an empty string.
static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: talvex_pack_ui <page folder> <output.cpp>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    std::vector<talvex::pack::PageFile> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      auto rel = fs::relative(e.path(), root).generic_string();
      if (rel.starts_with(".") || rel.find("/.") != std::string::npos) continue;  // editor and VCS leftovers
      files.push_back({"/" + rel, slurp(e.path())});
    }
    // Directory iteration has no fixed order; sorting keeps the kAsset numbers and the generated
    // source the same for the same files.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::string src = talvex::pack::assets_source(files);
    fs::path out = argv[2];
    std::error_code ec;
    // The error is dropped because a bare file name has an empty parent; a directory that is
    // really missing shows up when the stream is written.
    fs::create_directories(out.parent_path(), ec);
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << src;
      if (!o) throw std::runtime_error("cannot write " + tmp.string());
    }
    // Renamed only after the block has closed the stream, so a failed write leaves the earlier
    // output in place.
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "talvex_pack_ui: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
