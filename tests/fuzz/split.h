#pragma once
// Targets that take several texts read them from one input, separated by NUL bytes.
#include <string_view>
#include <vector>

namespace talvex::fuzz {

inline std::vector<std::string_view> split_at_nul(std::string_view data) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto nul = data.find('\0');
    parts.push_back(data.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    data.remove_prefix(nul + 1);
  }
}

}  // namespace talvex::fuzz
