#pragma once
// Diagnostic lines: standard error plus an in-memory ring of the last 300, which a problem report
// carries after home folder and e-mail addresses are masked. Nothing of it is written to a file.
#include <string>
#include <string_view>
#include <vector>

namespace talvex {

inline constexpr std::size_t kLogRingCapacity = 300;
inline constexpr std::size_t kLogEntryChars = 500;

// Writes text and a line feed to standard error, then keeps it in the ring.
void log_line(std::string_view text);
void applog_push(std::string_view text);
// Every entry, oldest first, masked; the ring is not changed.
std::vector<std::string> applog_snapshot();
// The handler for audio output stream errors: "talvex: sound stream error: {}".
void log_sound_stream_error(std::string_view error);

// The masking steps on their own.
std::string mask_emails(std::string_view line);
std::string mask_home(std::string_view line, std::string_view home);

}  // namespace talvex
