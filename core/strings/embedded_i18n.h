#pragma once
// The bytes of ui/i18n.json, compiled in at build time (the program never reads the page's copy).
#include <cstddef>

namespace talvex::embedded {
extern const unsigned char kI18nJson[];  // followed by a NUL that is not counted
extern const std::size_t kI18nJsonSize;
}  // namespace talvex::embedded
