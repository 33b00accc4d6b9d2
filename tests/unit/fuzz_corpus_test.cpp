// Every fuzz target over its committed seeds and the reproducers of faults it found, in the normal
// build: a parser that regresses on any of them fails here without a fuzzing run.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
void property_failed(const char* what, const char* file, int line) {
  throw std::runtime_error(std::string(file) + ":" + std::to_string(line) + ": " + what);
}
void PrintTo(const NamedTarget& target, std::ostream* os) { *os << target.name; }
}  // namespace talvex::fuzz

namespace {

namespace fs = std::filesystem;
using talvex::fuzz::NamedTarget;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FuzzCorpus : public testing::TestWithParam<NamedTarget> {};

TEST_P(FuzzCorpus, EveryInputHoldsTheTargetsProperties) {
  const fs::path folder = fs::path(TALVEX_SOURCE_DIR) / "tests/fuzz/corpus" / GetParam().name;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++inputs;
    const std::string data = read_bytes(entry.path());
    try {
      GetParam().run(data);
    } catch (const std::exception& e) {
      ADD_FAILURE() << entry.path().filename() << ": " << e.what();
    }
  }
  EXPECT_GT(inputs, 0) << "no corpus in " << folder;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(talvex::fuzz::kTargets),
                         [](const testing::TestParamInfo<NamedTarget>& info) { return std::string(info.param.name); });

}  // namespace
