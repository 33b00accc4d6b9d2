/*
 * Runs both WAV readers on the input as a file and checks the format and samples the first
 * returns; a refused input passes.
 */
#include <cmath>

#include "core/audio/wav_reader.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/memory_file.h"

namespace talvex::fuzz {

void wav_target(std::string_view data) {
  MemoryFile file(data);
  if (auto content = read_wav(file.path())) {
    const WavFormat& f = content->format;
    FUZZ_CHECK(f.channels > 0 && f.sample_rate > 0);
    FUZZ_CHECK(content->samples.size() % f.channels == 0);
    // No sample comes from beyond the file.
    FUZZ_CHECK(content->samples.size() * (f.container_bits / 8) <= data.size());
    // Float files can carry values outside [-1, 1), so only samples converted from integers are
    // held to it.
    if (!f.is_float)
      for (float s : content->samples) FUZZ_CHECK(s >= -1.0f && s < 1.0f);
  }
  (void)read_wav_16k(file.path());
}

}  // namespace talvex::fuzz
