#include <gtest/gtest.h>

#include <fstream>

#include "app/recognition/local_engine.h"
#include "app/recognition/speech_library.h"
#include "tests/support/test_util.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
namespace fs = std::filesystem;

namespace {

// The build tree's private library folder, laid out as the package installs it.
fs::path build_library_folder() { return test::binary_dir() / "lib" / "talvex"; }

}  // namespace

// What a folder can hold in place of the library, and what the user is told. None of it crashes.
TEST(SpeechLibrary, WhatCannotBeOpenedIsAnError) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
    std::string cause;  // part of the loader's reason, when there is one
  };
  const fs::path real = fs::canonical(build_library_folder());
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, "speech library not found in ", ""},
      {"a folder of that name", [](const fs::path& d) { fs::create_directory(d / kSpeechLibraryFile); },
       "speech library not found in ", ""},
      {"a file that is no library",
       [](const fs::path& d) { std::ofstream(d / kSpeechLibraryFile) << std::string(256, 'x'); },
       "cannot open the speech library", "invalid ELF header"},
      {"another library: ONNX Runtime alone",
       [&](const fs::path& d) { fs::create_symlink(real / "libonnxruntime.so", d / kSpeechLibraryFile); },
       "the speech library lacks SherpaOnnxCreateOfflineRecognizer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.make(dir.path());
    auto lib = open_speech_library({dir.path()});
    ASSERT_FALSE(lib.has_value());
    const std::string message = lib.error().message;
    if (c.message.ends_with(" in ")) {
      EXPECT_EQ(message, c.message + dir.path().string());
    } else {
      EXPECT_EQ(message, c.message);
    }
    if (!c.cause.empty()) {
      EXPECT_NE(lib.error().full().find(c.cause), std::string::npos) << lib.error().full();
    }
  }
  auto none = open_speech_library({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "speech library not found in no folder");
}

// The first folder that holds the library gives it; its functions recognise speech.
TEST(SpeechLibrary, OpensFromTheFirstFolderThatHoldsIt) {
  test::TempDir empty, model;
  test::make_tiny_model(model.path());
  auto lib = open_speech_library({empty.path(), build_library_folder()});
  ASSERT_TRUE(lib.has_value()) << lib.error().full();
  auto engine = create_local_recognizer(test::spec_of(model.path()), model.path(), 1, [&] { return lib; });
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  EXPECT_EQ((*engine)->transcribe(test::tone(1.0)).value(), test::kTinyPhrase);
}

// A program finds its library in <its folder>/../lib/talvex, which the build tree mirrors for the
// programs it builds, then beside itself.
TEST(SpeechLibrary, ProgramLooksInItsPrivateLibraryFolderThenBesideItself) {
  const auto folders = speech_library_folders();
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], self.parent_path().parent_path() / "lib" / "talvex");
  EXPECT_EQ(folders[1], self.parent_path());
  auto lib = speech_library();
  ASSERT_TRUE(lib.has_value()) << lib.error().full();
  EXPECT_EQ(*speech_library(), *lib) << "opened once and kept";
}
