#pragma once
// The local engine as the rest of the program sees it: 16 kHz mono samples in, text out. Held by
// shared pointer and used from several threads at once; the engine goes when its last user drops it,
// so replacing it never pulls it from under a running recognition.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace talvex {

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual Result<std::string> transcribe(std::span<const float> samples) = 0;
  virtual std::string_view engine_id() const = 0;
};

// Shorter input is padded with silence to one second before decoding.
inline constexpr std::size_t kMinDecodeSamples = 16000;

// The engine's raw text made presentable: every "<unk>" becomes a space, then white space runs
// collapse to one space and the ends are trimmed.
std::string clean_recognized_text(std::string_view raw);

}  // namespace talvex
