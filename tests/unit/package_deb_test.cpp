#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/fs.h"

#include "tests/support/test_util.h"

namespace talvex {
namespace {

using test::run_process;
using test::TempDir;

// The package made once from this build tree (cpack, as setup/package.sh makes it).
class DebPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new TempDir();
    made_ = new test::ProcessResult(run_process(
        {"cpack", "-G", "DEB", "--config", (test::binary_dir() / "CPackConfig.cmake").string(), "-B",
         out_->path().string()}));
  }
  static void TearDownTestSuite() {
    delete made_;
    delete out_;
  }
  void SetUp() override {
    ASSERT_EQ(made_->exit_code, 0) << made_->out << made_->err;
    ASSERT_TRUE(std::filesystem::exists(deb())) << made_->out;
  }
  static std::filesystem::path deb() { return *out_ / "talvex-app_0.1.20_amd64.deb"; }

  static TempDir* out_;
  static test::ProcessResult* made_;
};
TempDir* DebPackage::out_ = nullptr;
test::ProcessResult* DebPackage::made_ = nullptr;

// Unpacked into a scratch root: the program runs from there with its private libraries and nothing
// of the build tree.
TEST_F(DebPackage, InstallsAProgramWhoseLibrariesResolve) {
  TempDir root;
  const auto deb = DebPackage::deb();

  auto info = run_process({"dpkg-deb", "--info", deb.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  for (const char* field : {"Package: talvex-app", "Version: 0.1.20", "Architecture: amd64", "libgtk-3-0",
                            "libwebkit2gtk-4.1-0", "libasound2", "libsodium23", "libcurl4",
                            "libayatana-appindicator3-1 | libappindicator3-1", "Recommends: pkexec"})
    EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
  // The private libraries are the package's own and no dependency names them.
  EXPECT_EQ(info.out.find("onnx"), std::string::npos) << info.out;

  auto contents = run_process({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  for (const char* file : {"./usr/bin/talvex", "./usr/lib/talvex/libsherpa-onnx-c-api.so",
                           "./usr/lib/talvex/libonnxruntime.so", "./usr/lib/talvex/libtalvex-page.so",
                           "./usr/share/applications/lumen-quokkas.desktop",
                           "./usr/share/icons/hicolor/128x128/apps/lumen-quokkas.png"})
    EXPECT_NE(contents.out.find(file), std::string::npos) << file << "\n" << contents.out;

  ASSERT_EQ(run_process({"dpkg", "-x", deb.string(), root.path().string()}).exit_code, 0);
  const auto program = root / "usr/bin/talvex";
  auto ldd = run_process({"ldd", program.string()});
  ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
  EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
  // The speech library is opened when a model loads, from <program folder>/../lib/talvex, and
  // finds ONNX Runtime beside itself.
  for (const char* lib : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"})
    EXPECT_EQ(ldd.out.find(lib), std::string::npos) << lib << "\n" << ldd.out;
  auto speech = run_process({"ldd", (root / "usr/bin/../lib/talvex/libsherpa-onnx-c-api.so").string()});
  ASSERT_EQ(speech.exit_code, 0) << speech.err;
  EXPECT_EQ(speech.out.find("not found"), std::string::npos) << speech.out;
  EXPECT_NE(speech.out.find("libonnxruntime.so => " + (root / "usr/bin/../lib/talvex/").string() + "libonnxruntime.so"),
            std::string::npos)
      << speech.out;
  // The web engine is no library of the program: the web view module in the private folder brings it.
  for (const char* engine : {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup"})
    EXPECT_EQ(ldd.out.find(engine), std::string::npos) << engine << "\n" << ldd.out;
  auto module = run_process({"ldd", (root / "usr/lib/talvex/libtalvex-page.so").string()});
  ASSERT_EQ(module.exit_code, 0) << module.err;
  EXPECT_EQ(module.out.find("not found"), std::string::npos) << module.out;
  EXPECT_NE(module.out.find("libwebkit2gtk-4.1.so"), std::string::npos) << module.out;

  auto ran = run_process({program.string()}, "", {"TALVEX_PRINT_INSTALLER_REF=1"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.err.find("talvex: starting 0.1.20"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.back(), '\n');
}

// Debian's package checker finds no error, and every component the package ships comes with its
// licence (the fonts' OFL in full), beside Debian's changelog for this version. The checker's
// warnings are listed in the test's output.
TEST_F(DebPackage, MeetsDebianPolicy) {
  auto checked = run_process({"lintian", "--tag-display-limit", "0", deb().string()});
  ASSERT_TRUE(checked.exit_code == 0 || checked.exit_code == 1) << checked.out << checked.err;
  std::vector<std::string> errors;
  std::istringstream lines(checked.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("E: ")) errors.push_back(line);
    if (line.starts_with("W: ")) std::cout << "lintian " << line << "\n";
  }
  EXPECT_TRUE(errors.empty()) << checked.out;
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  TempDir root;
  ASSERT_EQ(run_process({"dpkg", "-x", deb().string(), root.path().string()}).exit_code, 0);
  const auto doc = root / "usr/share/doc/talvex-app";
  auto copyright = read_file(doc / "copyright");
  ASSERT_TRUE(copyright);
  for (const char* piece :
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
        "Files: usr/lib/talvex/libonnxruntime.so\nCopyright: Microsoft Corporation\nLicense: Expat\n",
        "Files: usr/lib/talvex/libsherpa-onnx-c-api.so\n", "License: Apache-2.0\n",
        "/usr/share/common-licenses/Apache-2.0", "/usr/share/common-licenses/MPL-2.0",
        "\nLicense: Expat\n Permission is hereby granted", "\nLicense: OFL-1.1\n", "\nLicense: BSD-3-clause\n"})
    EXPECT_NE(copyright->find(piece), std::string::npos) << piece;
  // The OFL text line by line, as the format indents it.
  auto ofl = read_file(test::source_dir() / "third_party/golos-text/OFL.txt");
  ASSERT_TRUE(ofl);
  std::istringstream ofl_lines(*ofl);
  for (std::string line; std::getline(ofl_lines, line);)
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      EXPECT_NE(copyright->find("\n " + line + "\n"), std::string::npos) << line;
    }

  auto parsed = run_process({"dpkg-parsechangelog", "-l", (doc / "changelog.gz").string(), "-S", "Version"});
  EXPECT_EQ(parsed.out, "0.1.20\n") << parsed.err;
}

}  // namespace
}  // namespace talvex
