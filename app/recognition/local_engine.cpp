/*
 * Builds a sherpa-onnx recogniser from a model folder and runs recordings through it.
 * create_local_recognizer checks the files and opens the library, then local_recognizer_config
 * fills the configuration and wraps the raw recogniser in a LocalEngine. Each transcribe call
 * makes its own stream, feeds and decodes it, reads the text from the JSON result and releases
 * both. The recogniser is shared by those calls and lives as long as the engine.
 */
#include "app/recognition/local_engine.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/model/model_files.h"
#include "core/runtime/json.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {
constexpr char kNoResult[] = "no recognition result";
}  // namespace

// The release goes through the library reference, so the SpeechLibrary must outlive the engine,
// and no transcribe call may still be running.
LocalEngine::~LocalEngine() { lib_.destroy_recognizer(recognizer_); }

Result<std::string> LocalEngine::transcribe(std::span<const float> samples) {
  std::vector<float> padded;
  if (samples.size() < kMinDecodeSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinDecodeSamples, 0.0f);
    // The span now views `padded`, which is declared outside the block so that the view stays
    // valid for the library call below.
    samples = padded;
  }
  // accept_waveform takes its count as int32_t, so a longer recording is refused before the cast
  // could change its length.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail(kNoResult);

  const SherpaOnnxOfflineStream* stream = lib_.create_stream(recognizer_);
  if (!stream) return fail(kNoResult);
  lib_.accept_waveform(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
  lib_.decode(recognizer_, stream);
  // Stays unset when there is no JSON, when it does not parse or when it has no "text". None of
  // these returns early, so the stream is still destroyed below.
  std::optional<std::string> raw;
  if (const char* json = lib_.result_json(stream)) {
    if (auto parsed = parse_json_strict(json)) {
      if (const Json* text = json_member(*parsed, "text")) raw = json_string(*text);
    }
    // `raw` owns its string by now, so the library's JSON can go.
    lib_.destroy_result_json(json);
  }
  lib_.destroy_stream(stream);
  if (!raw) return fail(kNoResult);
  return clean_recognized_text(*raw);
}

void fill_recognizer_config(SherpaOnnxOfflineRecognizerConfig& c, const char* encoder, const char* decoder,
                            const char* joiner, const char* tokens, unsigned threads) {
  std::memset(&c, 0, sizeof c);  // every field left alone keeps the library's default
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = encoder;
  c.model_config.transducer.decoder = decoder;
  c.model_config.transducer.joiner = joiner;
  c.model_config.tokens = tokens;
  // A threads setting of 0 is kept in the settings; the engine still needs one.
  c.model_config.num_threads = static_cast<int32_t>(std::clamp<unsigned>(threads, 1, INT32_MAX));
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = "greedy_search";
}

Result<std::unique_ptr<LocalEngine>> local_recognizer_config(const SpeechLibrary& lib,
                                                             const std::filesystem::path& encoder,
                                                             const std::filesystem::path& decoder,
                                                             const std::filesystem::path& joiner,
                                                             const std::filesystem::path& tokens, unsigned threads) {
  SherpaOnnxOfflineRecognizerConfig config;
  // The configuration only borrows these pointers; the caller's paths must stay alive until
  // create_recognizer has returned.
  fill_recognizer_config(config, encoder.c_str(), decoder.c_str(), joiner.c_str(), tokens.c_str(), threads);
  const SherpaOnnxOfflineRecognizer* r = lib.create_recognizer(&config);
  if (!r) return fail("sherpa-onnx failed to create the recognizer");
  // From here the engine owns the recogniser, and its destructor gives it back to the library.
  return std::make_unique<LocalEngine>(lib, r);
}

Result<std::unique_ptr<LocalEngine>> create_local_recognizer(const ModelSpec& spec, const std::filesystem::path& folder,
                                                             unsigned threads, const SpeechLibraryOpener& open) {
  if (!model_installed(spec, folder)) return fail("model files missing in " + utf8_lossy(folder.string()));
  auto lib = open();
  if (!lib) return std::unexpected(lib.error());
  // The joined paths are temporaries that live until this whole call has returned, which covers
  // the borrowed pointers inside it.
  return local_recognizer_config(**lib, folder / kEncoderFile, folder / kDecoderFile, folder / kJoinerFile,
                                 folder / kTokensFile, threads);
}

}  // namespace talvex
