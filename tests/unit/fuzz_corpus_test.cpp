// Every fuzz target over its committed seeds and the reproducers of faults it found, in the normal
// build: a parser that regresses on any of them fails here without a fuzzing run.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/paste/png_image.h"
#include "core/audio/wav_reader.h"
#include "core/update/minisign.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/png_fixtures.h"

namespace talvex::fuzz {
// Throws instead of aborting, so the corpus test can catch a broken property, name the input and
// go on with the rest.
void property_failed(const char* what, const char* file, int line) {
  throw std::runtime_error(std::string(file) + ":" + std::to_string(line) + ": " + what);
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NamedTarget; failures then print the target's name rather than raw bytes.
void PrintTo(const NamedTarget& target, std::ostream* os) { *os << target.name; }
}  // namespace talvex::fuzz

namespace {

namespace fs = std::filesystem;
using talvex::fuzz::NamedTarget;

// A file that cannot be opened gives an empty string, not an error.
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
  // A missing folder makes the iterator throw, which fails the test; a folder that exists but is
  // empty is caught by the input count at the end.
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

// Target names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(talvex::fuzz::kTargets),
                         [](const testing::TestParamInfo<NamedTarget>& info) { return std::string(info.param.name); });

// The replay only means something while the seeds reach past the readers' first checks: every
// seed WAV and PNG (reproducers aside) must read.
TEST(FuzzCorpus, BinarySeedsAreReadable) {
  const fs::path corpus = fs::path(TALVEX_SOURCE_DIR) / "tests/fuzz/corpus";
  int seeds = 0;
  for (const auto& entry : fs::directory_iterator(corpus / "wav")) {
    if (entry.path().filename().string().starts_with("repro-")) continue;
    ++seeds;
    auto wav = talvex::read_wav(entry.path());
    // The streamed part runs only when the check fails, which matters because error() may be read
    // only while wav holds no value.
    EXPECT_TRUE(wav) << entry.path().filename() << ": " << wav.error().full();
  }
  for (const auto& entry : fs::directory_iterator(corpus / "png")) {
    if (entry.path().filename().string().starts_with("repro-")) continue;
    ++seeds;
    EXPECT_FALSE(talvex::test::rgba_by_imagemagick(read_bytes(entry.path())).empty()) << entry.path().filename();
    auto size = talvex::png_size(read_bytes(entry.path()));
    EXPECT_TRUE(size) << entry.path().filename() << ": " << size.error().full();
  }
  EXPECT_GE(seeds, 10);
}

TEST(FuzzCorpus, SignatureSeedsVerify) {
  const fs::path folder = fs::path(TALVEX_SOURCE_DIR) / "tests/fuzz/corpus/minisign";
  for (const char* name : {"prehashed.txt", "legacy.txt"}) {
    const std::string data = read_bytes(folder / name);
    // A seed is key, NUL, signature, NUL, message. With a 3-byte key and a 3-byte signature,
    // key_end is 3 and sig_end 7, so the signature length is 7 - 3 - 1 = 3 and the message starts
    // at 8. With no NUL at all, npos + 1 wraps to 0 and the second search fails as well, so
    // testing sig_end covers both.
    const auto key_end = data.find('\0');
    const auto sig_end = data.find('\0', key_end + 1);
    ASSERT_NE(sig_end, std::string::npos) << name;
    auto key = talvex::parse_minisign_public_key(std::string_view(data).substr(0, key_end));
    auto sig = talvex::parse_minisign_signature(std::string_view(data).substr(key_end + 1, sig_end - key_end - 1));
    ASSERT_TRUE(key && sig) << name;
    const std::string_view message = std::string_view(data).substr(sig_end + 1);
    EXPECT_TRUE(talvex::verify_minisign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                                        *sig, *key))
        << name;
  }
}

}  // namespace
