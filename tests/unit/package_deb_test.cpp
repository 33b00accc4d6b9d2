#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace talvex {
namespace {

using test::run_process;
using test::TempDir;

// The package made from this build tree, unpacked into a scratch root: the program runs from there
// with its private libraries and nothing of the build tree.
TEST(DebPackage, InstallsAProgramWhoseLibrariesResolve) {
  TempDir out, root;
  auto made = run_process({"cpack", "-G", "DEB", "--config", (test::binary_dir() / "CPackConfig.cmake").string(),
                           "-B", out.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const auto deb = out / "talvex-app_0.1.20_amd64.deb";
  ASSERT_TRUE(std::filesystem::exists(deb)) << made.out;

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

}  // namespace
}  // namespace talvex
