#pragma once
// Looks for lines in the in-memory log, whose entries carry a time stamp before the text.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/log/applog.h"

namespace talvex::test {

inline std::size_t log_count(std::string_view line) {
  auto lines = applog_snapshot();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& e) {
    return e.size() > line.size() && std::string_view(e).ends_with(line) && e[e.size() - line.size() - 1] == ' ';
  }));
}
inline bool log_has(std::string_view line) { return log_count(line) > 0; }

}  // namespace talvex::test
