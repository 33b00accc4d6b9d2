#pragma once
// sherpa-onnx (and ONNX Runtime behind it) opened at run time, the first time a model loads: the tray
// starts without either, and a program whose library is missing or broken shows the failure as a
// model that could not be loaded instead of failing to start or crashing.
#include <filesystem>
#include <functional>
#include <vector>

#include "app/recognition/sherpa_onnx_api.h"
#include "core/runtime/error.h"

namespace talvex {

inline constexpr char kSpeechLibraryFile[] = "libsherpa-onnx-c-api.so";

// The functions of the C interface the local engine calls, resolved from the opened library.
struct SpeechLibrary {
  decltype(&SherpaOnnxCreateOfflineRecognizer) create_recognizer = nullptr;
  decltype(&SherpaOnnxDestroyOfflineRecognizer) destroy_recognizer = nullptr;
  decltype(&SherpaOnnxCreateOfflineStream) create_stream = nullptr;
  decltype(&SherpaOnnxDestroyOfflineStream) destroy_stream = nullptr;
  decltype(&SherpaOnnxAcceptWaveformOffline) accept_waveform = nullptr;
  decltype(&SherpaOnnxDecodeOfflineStream) decode = nullptr;
  decltype(&SherpaOnnxGetOfflineStreamResultAsJson) result_json = nullptr;
  decltype(&SherpaOnnxDestroyOfflineStreamResultJson) destroy_result_json = nullptr;
};

// Gives the library to load a model with, or why there is none.
using SpeechLibraryOpener = std::function<Result<const SpeechLibrary*>()>;

// Where the program keeps the library: its private library folder as the package installs it
// (<program folder>/../lib/talvex, which the build tree mirrors), then the program's own folder.
std::vector<std::filesystem::path> speech_library_folders();

// Opens kSpeechLibraryFile from the first of `folders` that holds it (by its full path, so no
// search path or variable decides which file runs) and resolves every function. Errors: "speech
// library not found in {folders}", "cannot open the speech library: {loader's reason}", "the speech
// library lacks {function}". An opened library stays loaded for the life of the process.
Result<const SpeechLibrary*> open_speech_library(const std::vector<std::filesystem::path>& folders);

// The program's library from speech_library_folders(): opened by the first call that succeeds and
// kept; a failure is tried again at the next call (the user may reinstall meanwhile).
Result<const SpeechLibrary*> speech_library();

}  // namespace talvex
