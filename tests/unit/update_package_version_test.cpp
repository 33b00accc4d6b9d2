#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/package_install.h"
#include "core/runtime/fs.h"
#include "core/update/package_version.h"
#include "tests/support/test_util.h"
#include "tests/support/update_rig.h"

namespace talvex {
namespace {

using test::TempDir;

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
      ASSERT_TRUE(atomic_replace(dir / "p", pkg.bytes, 0600));
      const int fd = ::open((dir / "p").c_str(), O_RDONLY | O_CLOEXEC);
      auto sealed = SealedPackage::copy_of(fd);
      ::close(fd);
      ASSERT_TRUE(sealed) << sealed.error().full();
      EXPECT_EQ(read_file(sealed->path()).value_or(""), pkg.bytes);
      // Sealed: not even this process can change it any more.
      EXPECT_LT(::pwrite(sealed->fd(), "x", 1, 0), 0);
      EXPECT_NE(::ftruncate(sealed->fd(), 10), 0);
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
  ASSERT_TRUE(rpm_version_of(dir, real));
  std::string bad_magic = real;
  bad_magic[96] = 0;  // the signature header's magic
  std::string huge = real;
  huge[96 + 8] = '\x7f';  // the signature header's entry count
  struct Case {
    const char* name;
    std::string bytes;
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

}  // namespace
}  // namespace talvex
