/*
 * Signs temporary files with generated minisign keys and checks that the updater's parsing and
 * verification accept untouched input and refuse altered input. Most checks go through one helper
 * that parses the key and signature text, then verifies the same file both through a descriptor
 * and from memory, so each such check also compares the two paths. Cases that need a key or
 * signature no text would yield edit the parsed structs and call the descriptor check directly.
 * The signing tests run once per signature form and share one key pair.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "core/runtime/fs.h"
#include "core/update/minisign.h"
#include "tests/support/minisign_keys.h"

namespace talvex {
namespace {

using test::MinisignKeys;
using test::TempDir;

std::string package_bytes() {
  std::string s;
  // The product stays below 2^32 (299,999 * 7919 is about 2.38 billion), so nothing wraps. The
  // bytes start 0, 138, 25 and repeat every 251, which keeps the content identical on each run.
  for (unsigned i = 0; i < 300'000u; ++i) s += static_cast<char>((i * 7919u) % 251u);
  return s;
}

struct Signed {
  TempDir dir;
  std::filesystem::path file;
  std::string sig;
};

void write(const std::filesystem::path& p, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is flushed before anyone
  // signs or reads the file. An existing file is truncated, which lets a loop reuse one name.
  std::ofstream(p, std::ios::binary) << data;
}

Result<void> verify_file(const std::filesystem::path& file, const std::string& sig_text, const std::string& key_text) {
  auto key = parse_minisign_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(sig_text);
  if (!sig) return std::unexpected(sig.error());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = verify_minisign_fd(fd, *sig, *key);
  ::close(fd);
  auto bytes = read_file(file);
  auto mem = verify_minisign(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), *sig, *key);
  // Only success or failure is compared, not the error text. A mismatch fails the test but still
  // returns the descriptor result to the caller.
  EXPECT_EQ(r.has_value(), mem.has_value()) << "the streamed and the in-memory checks disagree";
  return r;
}

class MinisignTool : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once for the suite, not per test, so both forms sign with the same pair; the suite owns
  // it until teardown.
  static void SetUpTestSuite() { keys_ = new MinisignKeys(); }
  static void TearDownTestSuite() { delete keys_; }
  static MinisignKeys* keys_;
};
MinisignKeys* MinisignTool::keys_ = nullptr;

// Both forms the tool writes, with the key and the signature in every text form the updater meets.
TEST_P(MinisignTool, SignaturesOfTheToolVerify) {
  const bool legacy = GetParam();
  TempDir dir;
  write(dir / "pkg", package_bytes());
  const std::string sig = keys_->sign(dir / "pkg", legacy);
  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->prehashed, !legacy);
  EXPECT_TRUE(verify_file(dir / "pkg", sig, keys_->public_key_file()));
  EXPECT_TRUE(verify_file(dir / "pkg", test::base64_of(sig), keys_->public_key_base64()));
  const auto file = keys_->public_key_file();
  // Cutting after the first newline drops the comment line.
  EXPECT_TRUE(verify_file(dir / "pkg", sig, file.substr(file.find('\n') + 1)));  // the key line alone
  EXPECT_EQ(keys_->public_key_base64().size(), 152u);

  // An empty file is signed and checked like any other.
  write(dir / "empty", "");
  EXPECT_TRUE(verify_file(dir / "empty", keys_->sign(dir / "empty", legacy), keys_->public_key_file()));
}

TEST_P(MinisignTool, TamperedPackagesAndSignaturesFail) {
  const bool legacy = GetParam();
  TempDir dir;
  std::string bytes = package_bytes();
  write(dir / "pkg", bytes);
  const std::string sig = keys_->sign(dir / "pkg", legacy);
  const std::string key = keys_->public_key_file();

  // ASSERT_FALSE leaves only this lambda, so later cases still run; it also keeps error() from
  // being read on a success.
  auto expect_signature_failure = [](const Result<void>& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().full().find("signature"), std::string::npos) << r.error().full();
  };

  // One flipped byte anywhere in the package.
  for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    write(dir / "flipped", flipped);
    expect_signature_failure(verify_file(dir / "flipped", sig, key), "byte " + std::to_string(at));
  }

  // A key pair of another signer: its key id differs.
  MinisignKeys other;
  auto r = verify_file(dir / "pkg", sig, other.public_key_file());
  expect_signature_failure(r, "another key");
  // The message must name the id of the key that made the signature, not only the one offered.
  EXPECT_NE(r.error().full().find(minisign_key_id_text(parse_minisign_public_key(key)->key_id)), std::string::npos);

  // Another key presented under our key id: the id check alone would let it through.
  auto forged = *parse_minisign_public_key(other.public_key_file());
  // With the ids now equal, only the cryptographic check can reject this key.
  forged.key_id = parse_minisign_public_key(key)->key_id;
  auto s = *parse_minisign_signature(sig);
  int fd = ::open((dir / "pkg").c_str(), O_RDONLY | O_CLOEXEC);
  expect_signature_failure(verify_minisign_fd(fd, s, forged), "forged key id");
  ::close(fd);

  // The trusted comment changed after signing.
  std::string tampered = sig;
  auto at = tampered.find("timestamp:");
  // Same length, one letter changed. The package and its own signature stay intact, so the refusal
  // has to come from the signature that covers the trusted comment.
  tampered.replace(at, 10, "timestamP:");
  expect_signature_failure(verify_file(dir / "pkg", tampered, key), "trusted comment");

  // The algorithm tag switched to the other form.
  auto other_form = *parse_minisign_signature(sig);
  // Only the parsed flag changes; the signature bytes still belong to the form that was signed.
  other_form.prehashed = !other_form.prehashed;
  fd = ::open((dir / "pkg").c_str(), O_RDONLY | O_CLOEXEC);
  expect_signature_failure(verify_minisign_fd(fd, other_form, *parse_minisign_public_key(key)), "other form");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Forms, MinisignTool, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

TEST(Minisign, MalformedTextsAreRefused) {
  // The last text has all four lines, but its fields decode to just 2 and 3 bytes, so a correct
  // layout alone must not be enough.
  for (const char* text : {"", "untrusted comment: x\n", "bm90IGEgc2lnbmF0dXJl",
                           "untrusted comment: x\nRUQ=\ntrusted comment: t\nAAAA\n"}) {
    auto r = parse_minisign_signature(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().full().find("signature"), std::string::npos);
  }
  for (const char* text : {"", "untrusted comment: x\nRWQ=\n", "not base64 at all"})
    EXPECT_FALSE(parse_minisign_public_key(text)) << text;
}

TEST(Minisign, TheReleaseKeyOfTheBuildParses) {
  auto key = parse_minisign_public_key(update_public_key());
  ASSERT_TRUE(key) << key.error().full();
  // Replacing the build's key means updating this id as well.
  EXPECT_EQ(minisign_key_id_text(key->key_id), "ED7B3953D8CD9EC5");
}

}  // namespace
}  // namespace talvex
