/*
 * Checks how a model folder is chosen, verified and remembered. Verification compares files with
 * the sizes and SHA-256 digests of a spec, deletes bad ones and keeps size and time stamps in
 * verified.json, so that a large file with a matching stamp need not be read again. Tests on the
 * folder fixture typically verify once to create that record, then change content, stamps or the
 * record itself and verify again. The remaining tests cover the built-in model table, the byte
 * count for partial downloads, the record's parser, and the hash and free-space helpers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/model_files.h"
#include "core/model/model_table.h"
#include "core/runtime/fs.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the data can be read back as soon as
// this returns. Existing content is replaced.
void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// resize_file needs an existing file, so an append-mode open creates it first without cutting one
// that is there. Growing it adds zeros, usually without using disk blocks, which keeps the sizes
// of several megabytes cheap.
void make_sized(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary | std::ios::app).close();
  fs::resize_file(p, size);
}

// Sets a file's modification time to the given stamp, as a copy or an in-place rewrite would not.
void set_mtime(const fs::path& p, u128 ns) {
  timespec ts[2];
  // UTIME_OMIT leaves the access time alone; the seconds beside it are then ignored.
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  // Splits the stamp into whole seconds and the rest: 5'000'000'123 ns becomes 5 s and 123 ns.
  ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Three small files and a sparse one above the re-hash threshold, with a spec built from their real
// digests, so the large-file path runs on real data.
struct ModelFolder {
  test::TempDir dir;
  ModelSpec spec;
  // Just above the threshold, so the encoder is the one file here that can be skipped by its
  // stamp.
  static constexpr std::uint64_t kBig = kRehashSkipMin + 4096;

  ModelFolder() {
    write_bytes(dir / "tokens.txt", "a 0\nb 1\n<blk> 2\n");
    write_bytes(dir / "decoder.int8.onnx", std::string(3000, 'd'));
    write_bytes(dir / "joiner.int8.onnx", std::string(2000, 'j'));
    {
      std::ofstream f(dir / "encoder.int8.onnx", std::ios::binary);
      // Writing one byte at offset kBig - 1 makes the file exactly kBig bytes long, with a hole
      // before it. The enclosing block closes the stream before the digests are taken below.
      f.seekp(static_cast<std::streamoff>(kBig - 1));
      f.put('e');
    }
    spec.id = "test-model";
    // This order is the table order that verification reports in, and
    // ReadErrorEndsTheCheckAndKeepsVerifiedJson relies on the decoder being at index 1.
    for (const char* name : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"}) {
      auto sum = file_sha256_hex(dir / name);
      spec.files.push_back({name, sum.value(), fs::file_size(dir / name)});
    }
  }
  fs::path operator/(const std::string& n) const { return dir / n; }
};

}  // namespace

TEST(ModelSpec, TableTotalsAndPinnedRevision) {
  const ModelSpec& m = default_model();
  EXPECT_EQ(m.id, "parakeet-ultra-int8");
  EXPECT_EQ(m.total_size(), kDefaultModelTotal);
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].name, "tokens.txt");
  EXPECT_EQ(m.files[3].name, "encoder.int8.onnx");
  EXPECT_TRUE(m.source.ends_with("/sherpa-onnx-nemo-parakeet-ultra-int8/resolve/f7bc472677ff70be95cdb0ef9df509fee6f5ec0b"));
  EXPECT_TRUE(m.source.starts_with(kPublicModelHost));
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  for (const auto& f : m.files) EXPECT_EQ(f.sha256.size(), 64u);
}

TEST(ModelDir, EnvironmentDecidesTheFolder) {
  struct Case {
    // In these three fields nullptr means the variable is unset, which differs from an empty
    // string.
    const char* model_dir;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // The first variable wins when set. Otherwise XDG_DATA_HOME counts only if it is an absolute
  // path: both "rel" and "" fall back to .local/share under HOME.
  const std::vector<Case> cases = {
      {"/opt/m", "/data", "/h", "/opt/m"},  // the folder itself, no id appended
      {"", "/data", "/h", ""},              // empty still counts as set: relative to the working folder
      {nullptr, "/data", "/h", "/data/Lumen Quokkas/models/parakeet-ultra-int8"},
      {nullptr, "rel", "/h", "/h/.local/share/Lumen Quokkas/models/parakeet-ultra-int8"},
      {nullptr, "", "/h", "/h/.local/share/Lumen Quokkas/models/parakeet-ultra-int8"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv a("TALVEX_MODEL_DIR", c.model_dir);
    test::ScopedEnv b("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv h("HOME", c.home);
    EXPECT_EQ(model_dir("parakeet-ultra-int8").string(), c.want) << (c.model_dir ? c.model_dir : "(unset)");
  }
}

TEST(ModelFiles, FreshFolderHashesEverythingAndRecordsIt) {
  ModelFolder m;
  EXPECT_TRUE(model_installed(m.spec, m.dir.path()));
  auto bad = verify_model(m.spec, m.dir.path(), false);
  // Two levels of result: has_value() says the check ran to its end, and the list inside names the
  // bad files. An empty list means that all files passed.
  ASSERT_TRUE(bad.has_value()) << bad.error().full();
  EXPECT_TRUE(bad->empty());
  auto text = read_file(m / "verified.json").value();
  // Compact, keys in byte order, [size, nanoseconds].
  auto enc = file_stamp(m / "encoder.int8.onnx").value();
  EXPECT_TRUE(text.starts_with("{\"decoder.int8.onnx\":[3000,")) << text;
  EXPECT_NE(text.find(",\"encoder.int8.onnx\":[" + std::to_string(ModelFolder::kBig) + "," +
                      u128_to_string(enc.mtime_ns) + "],\"joiner.int8.onnx\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The small files are recorded too, not just the one large enough to be skipped later.
  EXPECT_EQ(read_verified(m.dir.path()).size(), 4u);
}

// The large file is trusted by its stamp: content swapped behind an unchanged size and time goes
// unnoticed unless forced, and a forced check then deletes it.
TEST(ModelFiles, LargeFileTrustedByStampUnlessForced) {
  ModelFolder m;
  ASSERT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  const fs::path enc = m / "encoder.int8.onnx";
  auto before = file_stamp(enc).value();
  {
    int fd = ::open(enc.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites one byte inside the hole, so the size stays the same and the digest does not.
    ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
    ::close(fd);
  }
  // The write moved the modification time, so it is put back. Without this the stamp would differ
  // and the unforced check would read the file again.
  set_mtime(enc, before.mtime_ns);
  ASSERT_EQ(file_stamp(enc).value(), before);

  auto plain = verify_model(m.spec, m.dir.path(), false);
  EXPECT_TRUE(plain.value().empty()) << "the encoder must not be read again";
  EXPECT_TRUE(fs::exists(enc));

  // The last argument forces hashing in spite of a matching stamp. The bad file then goes from
  // disk and its entry from the record, so a replacement cannot be matched against the old stamp.
  auto forced = verify_model(m.spec, m.dir.path(), true);
  EXPECT_EQ(forced.value(), std::vector<std::string>{"encoder.int8.onnx"});
  EXPECT_FALSE(fs::exists(enc));
  EXPECT_EQ(read_verified(m.dir.path()).count("encoder.int8.onnx"), 0u);
}

// verified.json holding text after a NUL byte is no record: the large file is read again, so content
// swapped behind its stamp is caught without forcing.
TEST(ModelFiles, VerifiedJsonWithTextAfterANulIsNoRecord) {
  ModelFolder m;
  ASSERT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  const fs::path enc = m / "encoder.int8.onnx";
  const auto before = file_stamp(enc).value();
  {
    int fd = ::open(enc.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
    ::close(fd);
  }
  set_mtime(enc, before.mtime_ns);
  const std::string record = read_file(m / "verified.json").value();
  ASSERT_FALSE(read_verified(m.dir.path()).empty());
  // The part before the NUL is the valid record. A parser that stopped at the NUL would accept it,
  // skip the encoder and miss the changed byte.
  write_bytes(m / "verified.json", record + '\0' + "{\"x\":[1,2]}");
  EXPECT_TRUE(read_verified(m.dir.path()).empty());

  EXPECT_EQ(verify_model(m.spec, m.dir.path(), false).value(), std::vector<std::string>{"encoder.int8.onnx"});
  EXPECT_FALSE(fs::exists(enc));
  // Rewritten from what was verified just now, without the NUL.
  const std::string rewritten = read_file(m / "verified.json").value();
  EXPECT_EQ(rewritten.find('\0'), std::string::npos);
  // The three small files; the encoder failed and was deleted, so it gets no entry.
  EXPECT_EQ(read_verified(m.dir.path()).size(), 3u);
}

TEST(ModelFiles, TouchedLargeFileIsHashedAgainAndRestamped) {
  ModelFolder m;
  ASSERT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  const fs::path enc = m / "encoder.int8.onnx";
  // The odd 123 ns shows that stamps are kept to the nanosecond; a record rounded to microseconds
  // or seconds would fail the comparison below.
  const u128 later = file_stamp(enc).value().mtime_ns + 5'000'000'123u;
  set_mtime(enc, later);
  EXPECT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  EXPECT_EQ(read_verified(m.dir.path()).at("encoder.int8.onnx").mtime_ns, later);

  // A touched file whose content changed too is caught.
  {
    int fd = ::open(enc.c_str(), O_WRONLY);
    // No set_mtime here: the write itself moves the time away from the recorded stamp, which lies
    // 5 s after the file's original time.
    ASSERT_EQ(::pwrite(fd, "Y", 1, 7), 1);
    ::close(fd);
  }
  EXPECT_EQ(verify_model(m.spec, m.dir.path(), false).value(), std::vector<std::string>{"encoder.int8.onnx"});
}

TEST(ModelFiles, BadFilesAreReportedInTableOrderAndDeletedButMissingOnesAreNot) {
  ModelFolder m;
  ASSERT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  // An entry for a file outside the table survives every rewrite.
  auto map = read_verified(m.dir.path());
  // A stamp of size 5 and time 6 that matches no real file, so its survival shows that entries
  // outside the spec are carried over without being checked.
  map["notes.txt"] = FileStamp{5, 6};
  write_verified(m.dir.path(), map);

  fs::resize_file(m / "decoder.int8.onnx", 2999);      // one byte short
  // 1999 bytes plus one is still 2000, so the size matches and only the digest gives the change
  // away.
  write_bytes(m / "joiner.int8.onnx", std::string(1999, 'j') + "k");  // one byte changed
  fs::remove(m / "tokens.txt");                        // missing
  EXPECT_FALSE(model_installed(m.spec, m.dir.path()));

  auto bad = verify_model(m.spec, m.dir.path(), false);
  // The missing file comes first because of its place in the table, although it was removed last.
  EXPECT_EQ(bad.value(), (std::vector<std::string>{"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx"}));
  EXPECT_FALSE(fs::exists(m / "decoder.int8.onnx"));
  EXPECT_FALSE(fs::exists(m / "joiner.int8.onnx"));
  EXPECT_TRUE(fs::exists(m / "encoder.int8.onnx"));
  auto after = read_verified(m.dir.path());
  // What remains is the encoder and notes.txt. The entries of the two deleted files and of the
  // missing one are gone.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("encoder.int8.onnx"), 1u);
  EXPECT_EQ(after.at("notes.txt"), (FileStamp{5, 6}));
}

TEST(ModelFiles, ReadErrorEndsTheCheckAndKeepsVerifiedJson) {
  ModelFolder m;
  ASSERT_TRUE(verify_model(m.spec, m.dir.path(), false).value().empty());
  const std::string before = read_file(m / "verified.json").value();
  // A folder where a file should be opens but cannot be read.
  fs::remove(m / "decoder.int8.onnx");
  fs::create_directory(m / "decoder.int8.onnx");
  // The spec takes over the folder's own size, so the size comparison passes and the check gets as
  // far as reading. With the old size the entry would count as a bad file instead of a read error.
  m.spec.files[1].size = file_stamp(m / "decoder.int8.onnx").value().size;
  auto r = verify_model(m.spec, m.dir.path(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("decoder.int8.onnx"), std::string::npos) << r.error().full();
  // A check that ends in an error leaves the record byte for byte as it was, so results from
  // earlier checks are not lost.
  EXPECT_EQ(read_file(m / "verified.json").value(), before);
}

TEST(ModelFiles, BytesPresentCountsCompleteFilesAndPartsUpToTheirSize) {
  test::TempDir dir;
  // The digests are empty because counting goes by file sizes alone and reads no content.
  ModelSpec spec{"m", "", {{"tokens.txt", "", 93'939}, {"decoder.int8.onnx", "", 11'845'275},
                           {"joiner.int8.onnx", "", 6'355'277}, {"encoder.int8.onnx", "", 652'282'340}}};
  EXPECT_EQ(bytes_present(spec, dir.path()), 0u);
  make_sized(dir / "tokens.txt", 93'939);
  make_sized(dir / "decoder.int8.onnx.part", 5'000'000);
  EXPECT_EQ(bytes_present(spec, dir.path()), 93'939u + 5'000'000u);
  // A final file of the wrong size counts as absent: its ".part" decides.
  make_sized(dir / "decoder.int8.onnx", 7);
  // The 7 bytes of the wrong-sized file are not added, so the sum stays at 5'093'939.
  EXPECT_EQ(bytes_present(spec, dir.path()), 93'939u + 5'000'000u);
  // A ".part" larger than the file counts only up to the file's size.
  make_sized(dir / "joiner.int8.onnx.part", 7'000'000);
  // The joiner's part holds 7'000'000 bytes but adds 6'355'277, which brings the sum to
  // 11'449'216. Without the cap, progress could pass the total.
  EXPECT_EQ(bytes_present(spec, dir.path()), 93'939u + 5'000'000u + 6'355'277u);
  EXPECT_FALSE(model_installed(spec, dir.path()));
}

TEST(ModelFiles, VerifiedJsonReadsLargeTimesAndRejectsOtherShapes) {
  // All 128 bits set, the largest time the record can hold. The rejected texts below include this
  // number plus one, and also 2^64, one more than a 64-bit size can hold.
  const u128 max = ~u128(0);
  // Given with "b" first, so the expected text also shows that keys are written in sorted order.
  VerifiedMap map{{"b", {1, max}}, {"a", {2, 0}}};
  const std::string text = verified_json_text(map);
  EXPECT_EQ(text, "{\"a\":[2,0],\"b\":[1,340282366920938463463374607431768211455]}");
  EXPECT_EQ(parse_verified_json(text).value(), map);
  EXPECT_EQ(parse_verified_json("{}").value().size(), 0u);

  for (const char* bad : {"", "[]", "{\"a\":[1]}", "{\"a\":[1,2,3]}", "{\"a\":[-1,2]}", "{\"a\":[1.5,2]}",
                          "{\"a\":[1,2e3]}", "{\"a\":\"x\"}", "{\"a\":[1,[2]]}", "{\"a\":[1,2]} x",
                          "{\"a\":[1,340282366920938463463374607431768211456]}",
                          "{\"a\":[18446744073709551616,2]}", "{\"a\":{\"b\":[1,2]}}"}) {
    EXPECT_FALSE(parse_verified_json(bad).has_value()) << bad;
  }
  // Read as strictly as every other document: no byte-order mark, and no text dropped after a NUL.
  for (const std::string& bad : {"{\"a\":[1,2]}\0{\"b\":[3,4]}"s, "{\"a\":[1,2]}\0"s, "\0{}"s,
                                 "\xEF\xBB\xBF{\"a\":[1,2]}"s, std::string(1'000'000, '['),
                                 std::string(1'000'000, '[') + std::string(1'000'000, ']')}) {
    // The s suffix keeps the NUL bytes inside these strings, which a plain char pointer would cut
    // short. The million open brackets must be refused without exhausting the stack through
    // recursion. The message shows 20 characters to stay readable.
    EXPECT_FALSE(parse_verified_json(bad).has_value()) << bad.substr(0, 20);
  }

  test::TempDir dir;
  write_bytes(dir / "verified.json", "{\"a\":[1,");
  // A record cut off in the middle reads as empty rather than as an error, so the files are simply
  // verified afresh.
  EXPECT_TRUE(read_verified(dir.path()).empty());
  record_verified(dir.path(), "missing.bin");
  EXPECT_EQ(read_file(dir / "verified.json").value(), "{\"a\":[1,") << "no stamp, nothing written";
  write_bytes(dir / "x.bin", "xyz");
  // With a file to stamp, the broken text is replaced by a valid record holding this one entry.
  record_verified(dir.path(), "x.bin");
  EXPECT_EQ(read_verified(dir.path()).at("x.bin"), file_stamp(dir / "x.bin").value());
}

TEST(ModelFiles, Sha256AndFreeSpace) {
  test::TempDir dir;
  write_bytes(dir / "abc", "abc");
  // The standard published test digest for the input "abc", so the hash is checked against a value
  // from outside this code.
  EXPECT_EQ(file_sha256_hex(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(file_sha256_hex(dir / "none").has_value());
  // value_or(0) turns a failed query into a failed comparison instead of an exception.
  EXPECT_GT(free_space(dir.path()).value_or(0), 0u);
  EXPECT_FALSE(free_space(dir / "none").has_value());
}
