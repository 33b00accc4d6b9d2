#pragma once
// Time stamps and installation identifiers that reports and the log share.
#include <cstdint>
#include <string>

namespace talvex {

// UTC "YYYY-MM-DDTHH:MM:SSZ" (year padded to at least four digits) for Unix seconds.
std::string format_utc_timestamp(std::int64_t unix_seconds);

// A random version-4 identifier, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case. Falls back to a
// digest of the time and process id when the system's random source fails; never fails.
std::string new_install_id();
// The formatting step alone, for the 16 bytes given (version and variant bits are set here).
std::string format_install_id(const unsigned char (&bytes)[16]);

}  // namespace talvex
