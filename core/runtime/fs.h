#pragma once
// Files and the user's folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/runtime/error.h"

namespace talvex {

namespace fs = std::filesystem;

// Writes data to a temporary sibling (tmp_path, or path + ".tmp") created with its final mode and
// opened without following links, flushes it to disk, then renames it over path: a crash leaves either
// the old file or the new one. The temporary file is removed when anything fails.
Result<void> atomic_replace(const fs::path& path, std::string_view data, mode_t mode = 0644,
                            std::optional<fs::path> tmp_path = std::nullopt);

Result<std::string> read_file(const fs::path& path);
// Creates the folder and its missing parents; mode applies to the folders created here.
Result<void> create_dirs(const fs::path& path, mode_t mode = 0777);

// HOME when set and not empty, else the home folder of the user's account entry; none when neither.
std::optional<std::string> home_dir();
// TMPDIR when set (and not empty), else "/tmp".
std::string temp_dir();
// XDG_CONFIG_HOME when absolute, else home/.config, else the temporary folder.
fs::path user_config_dir();
// XDG_DATA_HOME when absolute, else home/.local/share, else the temporary folder.
fs::path user_data_dir();

// Reads an environment variable; none when unset.
std::optional<std::string> env_var(const char* name);

}  // namespace talvex
