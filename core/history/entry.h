#pragma once
// One dictation in the history: its record as stored in "<id>.json" and as the page receives it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/json.h"

namespace talvex {

// Written and read by these names; the order is the declaration order of the stored format.
enum class EntryStatus { Recording, Ok, Failed, Interrupted, Cancelled };

std::string_view entry_status_name(EntryStatus s);
std::optional<EntryStatus> parse_entry_status(std::string_view name);

struct Entry {
  std::string id;
  std::int64_t started_at = 0;  // whole seconds since the Unix epoch
  double duration_s = 0.0;      // samples / 16,000; 0 while recording
  EntryStatus status = EntryStatus::Recording;
  std::optional<std::string> text;
  std::optional<std::string> error;

  bool operator==(const Entry&) const = default;
};

// Longest id accepted from outside; ours are milliseconds plus an optional "-n".
inline constexpr std::size_t kEntryIdMaxLen = 40;

// Ids reach the store from the page and become file names: only 1 to 40 ASCII letters, digits and
// "-" are accepted, so no id can name a path outside the history folder.
bool entry_id_is_valid(std::string_view id);

// The record with its keys in the stored order: id, started_at, duration_s, status, text, error.
Json entry_to_json(const Entry& e);
// The record as one compact JSON text, as stored and sent to the page.
std::string serialize_entry(const Entry& e);
// Reads a stored record: "id", "started_at", "duration_s" and a known "status" are required, "text"
// and "error" may be null or missing, other keys are ignored. A member given twice, a value of the
// wrong type, an unknown status or an id that breaks the id rule makes the record unreadable.
std::optional<Entry> parse_entry(std::string_view text);

}  // namespace talvex
