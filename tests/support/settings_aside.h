#pragma once
// The names an unreadable settings file is set aside under, and a way to take them all so that it
// cannot be.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace talvex::test {

// "settings.json.bad", then "settings.json.bad.1" to ".4", beside the settings file.
inline std::vector<std::filesystem::path> set_aside_names(const std::filesystem::path& settings_file) {
  std::vector<std::filesystem::path> names{settings_file.string() + ".bad"};
  for (int i = 1; i <= 4; ++i) names.emplace_back(settings_file.string() + ".bad." + std::to_string(i));
  return names;
}

// Makes each of those names a folder with a file in it: a file can replace none of them.
inline void block_setting_aside(const std::filesystem::path& settings_file) {
  for (const auto& name : set_aside_names(settings_file)) {
    std::filesystem::create_directories(name);
    std::ofstream(name / "older") << "an older unreadable file's folder";
  }
}

}  // namespace talvex::test
