#pragma once
// The tiny transducer of tests/fixtures, generated at test time: loud input reads "hello world",
// silence reads "". A spec built from the generated files' real sizes and digests stands in for
// the production table.
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/model_table.h"

namespace talvex::test {

inline constexpr char kTinyPhrase[] = "hello world";

// Writes the model into folder; extra flags: "--garbage-encoder", "--no-blank". Fails the test
// (throws) when the generator does not run.
void make_tiny_model(const std::filesystem::path& folder, const std::vector<std::string>& flags = {});
// A spec of the four files as they are now in folder.
ModelSpec spec_of(const std::filesystem::path& folder);
ModelSpec spec_of_files(const std::filesystem::path& folder, const std::vector<std::string>& names);

// Samples of a 440 Hz tone at the given amplitude.
std::vector<float> tone(double seconds, float amplitude = 0.5f);

}  // namespace talvex::test
