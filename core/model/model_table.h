#pragma once
// The built-in speech model: a NeMo transducer quantised to 8 bits, four files fetched from a pinned
// revision so that the digests below stay valid. Every model operation takes a ModelSpec, so tests
// run them on a generated model while production uses the table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

struct ModelFile {
  std::string name;    // file name inside the model folder
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

struct ModelSpec {
  std::string id;
  std::string source;            // base address the file names are appended to
  std::vector<ModelFile> files;  // order of verification, download and reporting

  std::uint64_t total_size() const;
};

// Base address (scheme and host) of the public model host.
inline constexpr std::string_view kPublicModelHost = "https://huggingface.co";
inline constexpr std::string_view kDefaultModelId = "parakeet-ultra-int8";
// The size the status starts from, before anything is known of the disk.
inline constexpr std::uint64_t kDefaultModelTotal = 670'576'831;

// The one model of the table.
const ModelSpec& default_model();

// TALVEX_MODEL_DIR, whatever its value, names the folder itself; otherwise the user data folder /
// "Lumen Quokkas" / "models" / id.
std::filesystem::path model_dir(std::string_view model_id);

}  // namespace talvex
