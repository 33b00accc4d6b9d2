/*
 * Checks that a referral code is recovered from an installer's file name or from the APPIMAGE
 * variable and handed back in upper case, with nullopt whenever no valid code is found.
 */
#include <gtest/gtest.h>

#include "core/account/referral.h"
#include "tests/support/test_util.h"

using namespace talvex;

TEST(Referral, FileNameTable) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
  };
  // The shortest code accepted here has three characters; two are refused, and so are the 21
  // letters of a to u. Copy suffixes such as " (2)" are dropped, but an unfinished ".part"
  // download gives nothing.
  const Case cases[] = {
      {"setup.ref-Abc123.AppImage", "ABC123"},
      {"setup.ref-abc123 (2).AppImage", "ABC123"},
      {"SETUP.REF-XyZ9.APPIMAGE", "XYZ9"},
      {"C:\\dl\\setup.ref-abc.exe", "ABC"},
      {"/home/u/setup.ref-abc.exe", "ABC"},
      {"  setup.ref-abc.exe\n", "ABC"},
      {"setup.ref-abc(١٢).exe", "ABC"},
      {"setup.ref-ab.exe", std::nullopt},
      {"setup.ref-abcdefghijklmnopqrstu.exe", std::nullopt},
      {"setup.ref-abc.AppImage.part", std::nullopt},
      {"setup.AppImage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(referral_from_file_name(c.name), c.code) << c.name;
}

TEST(Referral, CodeRules) {
  EXPECT_EQ(referral_code(" abc "), "ABC");
  EXPECT_EQ(referral_code("ab"), std::nullopt);
  EXPECT_EQ(referral_code("a-bc"), std::nullopt);
  EXPECT_EQ(referral_code(""), std::nullopt);
}

TEST(Referral, InstallerImageFromEnvironment) {
  {
    test::ScopedEnv e("APPIMAGE", "/opt/x/Setup.ref-q1w2e3.AppImage");
    EXPECT_EQ(installer_ref_path(), "Q1W2E3");
  }
  {
    test::ScopedEnv e("APPIMAGE", "/");
    EXPECT_EQ(installer_ref_path(), std::nullopt);
  }
  test::ScopedEnv e("APPIMAGE", nullptr);
  EXPECT_EQ(installer_ref_path(), std::nullopt);
}
