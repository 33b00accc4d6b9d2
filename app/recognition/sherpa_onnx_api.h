/*
 * Describes the data and calls that pass between the local engine and the speech library. A zeroed
 * SherpaOnnxOfflineRecognizerConfig is filled and used to create a recogniser; each recognition
 * then creates a stream, gives it samples, decodes it and fetches the JSON, and releases the JSON
 * and the stream. The recogniser goes last. Only the transducer branch and a few general settings
 * are filled in by the engine, and the other model structs are there to keep later members at
 * their offsets.
 */
#pragma once
// The part of sherpa-onnx's C interface that the local engine calls, declared here because the
// library ships no header. The program never links these functions: it resolves them when it opens
// the library (speech_library.h), with the types declared here. The configuration structs are laid out member for member as the library
// 1.13.8 expects them; the library reads them by offset, so a member missing or out of place would
// silently hand it the wrong value. The static_asserts below pin that layout on x86-64.
#include <cstddef>
#include <cstdint>

extern "C" {

// Two 4-byte members fill 8 bytes exactly, so model_config follows at offset 8 without padding.
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

// The one model struct the engine fills; its three pointers take 24 bytes.
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

// Four pointers and three 4-byte integers make 44 bytes, padded to 48 so that the next struct's
// pointer is aligned.
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

// The single integer after two pointers leaves 4 bytes of tail padding: 20 becomes 24.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

// 36 bytes of members, padded to 40.
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

// `language` starts at 64, straight after four 4-byte members, but `itn` stands alone at 72, so 4
// bytes of padding precede `hotwords` at 80.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

// Five 4-byte members run from 32 to 52; padding then moves `hotwords` to 56.
struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

// Two integers fill one 8-byte slot, so 24 + 8 gives 32 with no padding.
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

// Member order is the contract here: a model struct inserted, dropped or resized shifts whatever
// follows it, including those the engine never sets.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  // Offset 96 in this struct: 24 + 8 + 8 + 48 + 8 bytes of model structs come before it.
  const char* tokens;
  // Shares an 8-byte slot with `debug`, so `provider` needs no padding before it.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// A pointer and a float make 12 bytes, padded to 16.
struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// Pointers here alternate with lone 4-byte members, each of which is followed by 4 bytes of
// padding: max_active_paths at 536 puts hotwords_file at 544, and hotwords_score at 552 puts
// rule_fsts at 560.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// Both types stay incomplete, so the program can only pass their pointers back to the library,
// never copy or free them itself.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// Null when the configuration or the model files are unusable.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
// Pairs with a successful create; streams made from the recogniser must be finished with first.
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// `n` counts samples, not bytes, and its type caps a single call at INT32_MAX samples.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Runs before the result is fetched and takes the recogniser that the stream was created from.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
// A JSON text with "text", "tokens", "timestamps" and "durations"; null when there is no result.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
// The library allocated the text, so it is returned here, after what is needed has been copied
// out.
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);
const char* SherpaOnnxGetVersionStr();

}  // extern "C"

// Pointer size drives the numbers below; with 4-byte pointers nearly all of them would differ.
static_assert(sizeof(void*) == 8, "the layout below is that of a 64-bit build");
// These four mix pointers with 4-byte members, where a changed member type or a lost padding gap
// shows up in the size.
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(sizeof(SherpaOnnxOfflineFunASRNanoModelConfig) == 88);
static_assert(sizeof(SherpaOnnxOfflineQwen3AsrModelConfig) == 64);
static_assert(sizeof(SherpaOnnxOfflineCohereTranscribeModelConfig) == 32);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
// The 8 bytes of feat_config plus 96 inside model_config; the four checks after it follow the
// members the engine sets, up to model_type.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.tokens) == 104);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.num_threads) == 112);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.debug) == 116);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.provider) == 120);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.model_type) == 128);
// Offsets from here are relative to the model struct: telespeech_ctc at 144 plus one pointer gives
// 152.
static_assert(offsetof(SherpaOnnxOfflineModelConfig, sense_voice) == 152);
// From 152 the steps are 24, 40, 16, 8, 8, 40, 8, 8 and 8 bytes, which add up to 312.
static_assert(offsetof(SherpaOnnxOfflineModelConfig, funasr_nano) == 312);
// 312 + 88 for funasr_nano + 8 for fire_red_asr_ctc gives 408; 64 more gives 472 for the next
// check, and its 32 bytes end the struct at 504.
static_assert(offsetof(SherpaOnnxOfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
// 8 + 504 gives 512, and the 16 bytes of lm_config then lead to decoding_method at 528.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
// blank_penalty ends at 580 and is padded to 584; the three pointers of `hr` bring the total to
// 608.
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
