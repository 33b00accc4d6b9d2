#pragma once
// The local engine: one sherpa-onnx offline recogniser for the model's transducer, decoding on the
// CPU with greedy search. Streams are per call, so several threads may recognise at once.
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/recognition/sherpa_onnx_api.h"
#include "app/recognition/speech_library.h"
#include "core/model/model_table.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/error.h"

namespace talvex {

inline constexpr char kLocalEngineId[] = "parakeet-local";
inline constexpr char kEncoderFile[] = "encoder.int8.onnx";
inline constexpr char kDecoderFile[] = "decoder.int8.onnx";
inline constexpr char kJoinerFile[] = "joiner.int8.onnx";
inline constexpr char kTokensFile[] = "tokens.txt";

class LocalEngine final : public Recognizer {
 public:
  // Takes ownership of a recogniser the library created.
  LocalEngine(const SpeechLibrary& lib, const SherpaOnnxOfflineRecognizer* recognizer)
      : lib_(lib), recognizer_(recognizer) {}
  ~LocalEngine() override;
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  Result<std::string> transcribe(std::span<const float> samples) override;
  std::string_view engine_id() const override { return kLocalEngineId; }

 private:
  const SpeechLibrary& lib_;
  const SherpaOnnxOfflineRecognizer* recognizer_;
};

// Fails with "model files missing in {folder}" without opening the library when a file of the model
// is missing or has the wrong size; a library that cannot be opened fails with its reason.
Result<std::unique_ptr<LocalEngine>> create_local_recognizer(const ModelSpec& spec, const std::filesystem::path& folder,
                                                             unsigned threads,
                                                             const SpeechLibraryOpener& open = speech_library);
Result<std::unique_ptr<LocalEngine>> local_recognizer_config(const SpeechLibrary& lib,
                                                             const std::filesystem::path& encoder,
                                                             const std::filesystem::path& decoder,
                                                             const std::filesystem::path& joiner,
                                                             const std::filesystem::path& tokens, unsigned threads);

// Fills a zeroed configuration; the strings must outlive its use. Paths go to the library as the
// bytes they are on disk, so a folder whose name is not UTF-8 still loads. Threads: at least 1.
void fill_recognizer_config(SherpaOnnxOfflineRecognizerConfig& config, const char* encoder, const char* decoder,
                            const char* joiner, const char* tokens, unsigned threads);

}  // namespace talvex
