#include "app/recognition/speech_library.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "core/runtime/library_table.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace fs = std::filesystem;

std::vector<fs::path> speech_library_folders() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return {};
  const fs::path folder = program.parent_path();
  return {folder.parent_path() / "lib" / "talvex", folder};
}

Result<const SpeechLibrary*> open_speech_library(const std::vector<fs::path>& folders) {
  fs::path file;
  std::string searched;
  for (const auto& folder : folders) {
    const fs::path candidate = folder / kSpeechLibraryFile;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      file = candidate;
      break;
    }
    searched += (searched.empty() ? "" : ", ") + utf8_lossy(folder.string());
  }
  if (file.empty()) return fail("speech library not found in " + (searched.empty() ? std::string("no folder") : searched));

  // Local: the library's symbols serve only the calls resolved below. ONNX Runtime comes through the
  // library's own RPATH, from the same folder.
  ::dlerror();
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(Error("cannot open the speech library", {why ? why : utf8_lossy(file.string())}));
  }
  auto lib = std::make_unique<SpeechLibrary>();
  std::string missing;
  resolve_symbol(handle, "SherpaOnnxCreateOfflineRecognizer", lib->create_recognizer, missing);
  resolve_symbol(handle, "SherpaOnnxDestroyOfflineRecognizer", lib->destroy_recognizer, missing);
  resolve_symbol(handle, "SherpaOnnxCreateOfflineStream", lib->create_stream, missing);
  resolve_symbol(handle, "SherpaOnnxDestroyOfflineStream", lib->destroy_stream, missing);
  resolve_symbol(handle, "SherpaOnnxAcceptWaveformOffline", lib->accept_waveform, missing);
  resolve_symbol(handle, "SherpaOnnxDecodeOfflineStream", lib->decode, missing);
  resolve_symbol(handle, "SherpaOnnxGetOfflineStreamResultAsJson", lib->result_json, missing);
  resolve_symbol(handle, "SherpaOnnxDestroyOfflineStreamResultJson", lib->destroy_result_json, missing);
  // Never closed, not even when it is the wrong library: ONNX Runtime keeps threads and
  // process-wide state that must not be unloaded under them.
  if (!missing.empty()) return fail("the speech library lacks " + missing);
  // A recogniser thread still decoding at exit calls through the table.
  return keep_for_the_process(std::move(lib));
}

Result<const SpeechLibrary*> speech_library() {
  static std::mutex mutex;
  static const SpeechLibrary* opened = nullptr;
  std::lock_guard lock(mutex);
  if (opened) return opened;
  auto lib = open_speech_library(speech_library_folders());
  if (lib) opened = *lib;
  return lib;
}

}  // namespace talvex
