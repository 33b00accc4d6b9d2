/*
 * Runs the Python generator to make a small model on disk and describes the resulting files by
 * name, SHA-256 and size. It also makes sound to feed the model. A generator or digest that fails
 * throws, with the cause in the message.
 */
#include "tests/support/tiny_model.h"

#include <cmath>
#include <stdexcept>

#include "core/model/model_files.h"
#include "tests/support/test_util.h"

namespace talvex::test {

void make_tiny_model(const std::filesystem::path& folder, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (source_dir() / "tests/fixtures/make_tiny_nemo_model.py").string(), folder.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("tiny model generator failed: " + r.err);
}

ModelSpec spec_of(const std::filesystem::path& folder) {
  return spec_of_files(folder, {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"});
}

// Digests and sizes are taken at the time of the call, so a file changed later no longer matches
// the spec.
ModelSpec spec_of_files(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  ModelSpec spec{"tiny", "", {}};
  for (const auto& name : names) {
    auto sum = file_sha256_hex(folder / name);
    if (!sum) throw std::runtime_error(sum.error().full());
    spec.files.push_back({name, *sum, std::filesystem::file_size(folder / name)});
  }
  return spec;
}

std::vector<float> tone(double seconds, float amplitude) {
  // 16000 samples a second, with a part sample dropped: tone(0.5) gives 8000.
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return out;
}

}  // namespace talvex::test
