/*
 * Adds up a model's file sizes and picks its folder: the environment variable wins, otherwise a
 * path ending in the id.
 */
#include "core/model/model_table.h"

#include "core/runtime/fs.h"

namespace talvex {

std::uint64_t ModelSpec::total_size() const {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum += f.size;
  return sum;
}

std::filesystem::path model_dir(std::string_view model_id) {
  if (auto dir = env_var("TALVEX_MODEL_DIR")) return *dir;
  return user_data_dir() / "Lumen Quokkas" / "models" / std::string(model_id);
}

}  // namespace talvex
