/*
 * Checks how a version is read out of a deb or rpm package and which versions may then be
 * installed. Package bytes go into a temporary file, are read back through a descriptor, and the
 * resulting string is compared with the version the package was built with or with the expected
 * refusal. Two further checks are fed plain strings: one against the offered and running versions,
 * one against the installed package. The ordering of deb versions is tested on its own, with the
 * dpkg command as the reference, so that part needs dpkg on the machine.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/package_install.h"
#include "core/runtime/fs.h"
#include "core/update/deb_version.h"
#include "core/update/package_version.h"
#include "tests/support/test_util.h"
#include "tests/support/update_rig.h"

namespace talvex {
namespace {

using test::TempDir;

// Takes the bytes through a real file because rpm_package_version works on a descriptor. The same
// p.rpm is replaced on each call, so one directory serves a whole table of cases. The result is
// held in v so that the descriptor can be closed before returning, whether or not reading
// succeeded.
Result<std::string> rpm_version_of(const TempDir& dir, const std::string& bytes) {
  const auto file = dir / "p.rpm";
  if (!atomic_replace(file, bytes, 0600)) return fail("fixture");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  auto v = rpm_package_version(fd);
  ::close(fd);
  return v;
}

// Real packages made by the distributions' own tools, read from a sealed copy as the installer does.
TEST(PackageVersion, ReadFromRealPackages) {
  test::UpdateRig rig;
  for (const std::string version : {"0.1.21", "12.0.3"}) {
    for (InstallKind kind : {InstallKind::Deb, InstallKind::Rpm}) {
      SCOPED_TRACE(version + (kind == InstallKind::Rpm ? " rpm" : " deb"));
      auto pkg = kind == InstallKind::Rpm ? rig.rpm(version) : rig.deb(version);
      TempDir dir;
      // The package goes to a neutral name without an extension, so the kind has to come from the
      // argument given to package_version.
      ASSERT_TRUE(atomic_replace(dir / "p", pkg.bytes, 0600));
      const int fd = ::open((dir / "p").c_str(), O_RDONLY | O_CLOEXEC);
      // The source descriptor is closed right after the copy, so the checks below depend on the
      // sealed copy alone.
      auto sealed = SealedPackage::copy_of(fd);
      ::close(fd);
      ASSERT_TRUE(sealed) << sealed.error().full();
      EXPECT_EQ(read_file(sealed->path()).value_or(""), pkg.bytes);
      // Sealed: not even this process can change it any more.
      EXPECT_LT(::pwrite(sealed->fd(), "x", 1, 0), 0);
      // The size is fixed along with the content: cutting the copy to 10 bytes must fail just as
      // writing does.
      EXPECT_NE(::ftruncate(sealed->fd(), 10), 0);
      // Both formats must give the bare version, such as 0.1.21, with no revision or release
      // number added.
      auto v = package_version(kind, *sealed);
      ASSERT_TRUE(v) << v.error().full();
      EXPECT_EQ(*v, version);
    }
  }
}

// Broken rpm files are refused with an error, never read out of bounds.
TEST(PackageVersion, BrokenRpmFilesAreRefused) {
  test::UpdateRig rig;
  const std::string real = rig.rpm("0.1.21").bytes;
  TempDir dir;
  // The untouched package has to parse first; otherwise the refusals below could come from the
  // fixture and not from the damage.
  ASSERT_TRUE(rpm_version_of(dir, real));
  std::string bad_magic = real;
  // An rpm starts with a 96-byte lead, so offset 96 is the first byte of the signature header.
  bad_magic[96] = 0;  // the signature header's magic
  std::string huge = real;
  // The count is a big-endian 32-bit number behind 8 bytes of magic and reserved space. Setting
  // its top byte to 0x7f makes it at least 2130706432 entries, which must be refused by a limit
  // and not by trying to read them.
  huge[96 + 8] = '\x7f';  // the signature header's entry count
  struct Case {
    const char* name;
    std::string bytes;
    // A piece of the error text, so that a case refused for another reason than the intended one
    // still fails. The 200 letters, for example, are longer than the lead, so the magic has to
    // decide there and not the length.
    const char* error;
  } cases[] = {
      {"empty", "", "ends inside its header"},
      {"not an rpm", std::string(200, 'a'), "not an rpm package"},
      {"cut inside the lead", real.substr(0, 50), "ends inside its header"},
      {"cut inside the main header", real.substr(0, real.size() / 3), "ends inside its header"},
      {"bad header magic", bad_magic, "no valid header"},
      {"absurd entry count", huge, "too large"},
  };
  for (const auto& c : cases) {
    auto v = rpm_version_of(dir, c.bytes);
    // Fatal on purpose: error() is read next, and a result that holds a version has none.
    ASSERT_FALSE(v) << c.name;
    EXPECT_NE(v.error().full().find(c.error), std::string::npos) << c.name << ": " << v.error().full();
  }
  // Hand-made headers (the fuzz seeds, written by tests/fuzz/make-seeds.py): only a string Version
  // that lies within the store and ends there counts.
  const auto seeds = test::source_dir() / "tests/fuzz/corpus/rpm_header";
  struct Seed {
    const char* file;
    const char* version;  // null: refused
  } seeded[] = {
      {"name-version-release.rpm", "0.1.21"},  {"no-version.rpm", nullptr},
      {"version-not-a-string.rpm", nullptr},   {"version-past-the-store.rpm", nullptr},
      {"version-without-nul.rpm", nullptr},
  };
  for (const auto& c : seeded) {
    // An unreadable seed turns into empty input. That is refused too, but with the text about
    // ending inside the header, so the exact comparison below still fails and a lost seed cannot
    // pass as a refusal.
    auto v = rpm_version_of(dir, read_file(seeds / c.file).value_or(""));
    if (c.version) {
      ASSERT_TRUE(v) << c.file << ": " << v.error().full();
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v) << c.file;
      EXPECT_EQ(v.error().full(), "the rpm package's header names no version") << c.file;
    }
  }
}

// The package must first match the offered version, then be newer than the running one. The row
// 0.1.19 / 9.9.9 / 0.1.20 breaks both rules and expects the mismatch text, which pins that order.
// A leading v in the offer is ignored, while an epoch such as 1: makes the versions differ.
TEST(PackageVersion, OnlyTheOfferedVersionNewerThanTheRunningOne) {
  struct Case {
    const char* package;
    const char* offered;
    const char* running;
    const char* error;  // null: accepted
  } cases[] = {
      {"0.1.21", "0.1.21", "0.1.20", nullptr},
      {"0.1.21", "v0.1.21", "0.1.20", nullptr},
      {"0.2.0-beta.1", "0.2.0-beta.1", "0.1.20", nullptr},
      {"0.1.19", "9.9.9", "0.1.20", "the package holds version 0.1.19, not the offered version 9.9.9"},
      {"0.1.20", "0.1.20", "0.1.20", "the package's version 0.1.20 is not newer than the running version 0.1.20"},
      {"0.1.19", "0.1.19", "0.1.20", "the package's version 0.1.19 is not newer than the running version 0.1.20"},
      {"0.2.0-beta.1", "0.2.0", "0.1.20", "the package holds version 0.2.0-beta.1, not the offered version 0.2.0"},
      {"1:0.1.21", "0.1.21", "0.1.20", "the package holds version 1:0.1.21, not the offered version 0.1.21"},
      {"", "0.1.21", "0.1.20", "the package holds version , not the offered version 0.1.21"},
  };
  for (const auto& c : cases) {
    auto r = check_package_version(c.package, c.offered, c.running);
    if (!c.error) {
      EXPECT_TRUE(r) << c.package << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.package;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

// Every pair is ordered as dpkg itself orders it, asked of the real dpkg.
TEST(DebVersion, OrdersAsDpkgDoes) {
  // The pairs cover the rules that are easy to get wrong: a tilde sorts before the end of the
  // string, a missing revision equals 0, leading zeros do not count, and the revision starts at
  // the last hyphen. The last pair has twenty-digit numbers, which do not fit 64 bits, so digits
  // cannot simply be converted to an integer.
  const std::pair<const char*, const char*> pairs[] = {
      {"0.1.21", "0.1.22"},     {"0.1.21", "0.1.21"},       {"0.1.21", "0.1.21-1"},  {"0.1.21-1", "0.1.21-2"},
      {"0.1.21", "0.1.21-0"},   {"0.1.22~rc1", "0.1.22"},   {"0.1.22~rc1", "0.1.21"}, {"1.0~~", "1.0~"},
      {"1:0.1.0", "0.9.9"},     {"0:0.1.21", "0.1.21"},     {"0.1.010", "0.1.10"},   {"0.10", "0.9"},
      {"1.0a", "1.0"},          {"1.0a", "1.0+"},           {"1.0+b1", "1.0"},       {"1.0.", "1.0"},
      {"0.2.0-beta.1", "0.2.0"}, {"0.2.0-beta.1", "0.2.0-1"}, {"2:1-1-1", "2:1-1"},   {"1.0-1+b1", "1.0-1"},
      {"0.1.99999999999999999999", "0.1.99999999999999999998"},
  };
  // Asks dpkg for lt, eq and gt in turn; exit code 0 means the relation holds.
  auto dpkg_sign = [](const char* a, const char* b) {
    for (auto [op, sign] : {std::pair{"lt", -1}, std::pair{"eq", 0}, std::pair{"gt", 1}})
      if (test::run_process({"dpkg", "--compare-versions", a, op, b}).exit_code == 0) return sign;
    // Reached when no relation held, for instance because dpkg could not be run. sign_of yields
    // only -1, 0 or 1, so 99 matches nothing and the test fails.
    return 99;
  };
  // Reduces a comparison result to its sign, so the size of the number returned does not matter:
  // -7 becomes 0 - 1 = -1.
  auto sign_of = [](int v) { return (v > 0) - (v < 0); };
  for (auto [a, b] : pairs) {
    auto x = parse_deb_version(a);
    auto y = parse_deb_version(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_EQ(sign_of(compare_deb_versions(*x, *y)), dpkg_sign(a, b)) << a << " against " << b;
    // The swapped order catches a comparison that is right in one direction only.
    EXPECT_EQ(sign_of(compare_deb_versions(*y, *x)), dpkg_sign(b, a)) << b << " against " << a;
  }
}

TEST(DebVersion, MalformedVersionsAreRefused) {
  // Among these are an empty epoch, upstream part or revision, an epoch that is not a plain
  // number, inner blanks, and a colon inside the revision.
  for (const char* text : {"", " ", "1:", ":1.0", "x:1.0", "-1:1.0", "1.0-", "-1", "1.0 2", "1.0_1", "1.0-a:b"})
    EXPECT_FALSE(parse_deb_version(text)) << '"' << text << '"';
  // Blanks around the text are dropped, the epoch ends at the colon, and the last hyphen splits
  // the rest: 1.0-2-3 gives upstream 1.0-2 and revision 3.
  auto v = parse_deb_version(" 3:1.0-2-3 ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->epoch, 3u);
  EXPECT_EQ(v->upstream, "1.0-2");
  EXPECT_EQ(v->revision, "3");
}

// Follows the deb ordering, so 0.1.22 replaces 0.1.22~rc1 but 0.1.21 does not replace 0.1.21-1 or
// 1:0.1.0. With nothing installed there is nothing to be newer than and the package is accepted.
// An installed version that cannot be parsed is an error, not a pass.
TEST(PackageVersion, NewerThanTheInstalledPackage) {
  struct Case {
    const char* package;
    std::optional<std::string> installed;
    const char* error;  // null: accepted
  } cases[] = {
      {"0.1.21", std::nullopt, nullptr},
      {"0.1.21", "0.1.20", nullptr},
      {"0.1.22", "0.1.22~rc1", nullptr},
      {"0.1.21", "0.1.22", "the package's version 0.1.21 is not newer than the installed version 0.1.22"},
      {"0.1.21", "0.1.21", "the package's version 0.1.21 is not newer than the installed version 0.1.21"},
      {"0.1.21", "0.1.21-1", "the package's version 0.1.21 is not newer than the installed version 0.1.21-1"},
      {"0.1.21", "1:0.1.0", "the package's version 0.1.21 is not newer than the installed version 1:0.1.0"},
      {"0.1.21", "0.1.21_x", "the package version \"0.1.21_x\" holds a character dpkg refuses"},
  };
  for (const auto& c : cases) {
    auto r = check_installed_version(c.package, c.installed);
    if (!c.error) {
      EXPECT_TRUE(r) << c.package << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.package;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace talvex
