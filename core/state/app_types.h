/*
 * Plain value types with no behaviour beyond phase_name, which gives serialize_status the text of
 * the current phase. StatusView embeds the phase, model, note and update records, while the tray's
 * inputs take Phase alone.
 */
#pragma once
// Small records of the application state that the status record and the tray show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/model_table.h"

namespace talvex {

enum class Phase { NoModel, Downloading, Loading, Ready, Recording, HandsFree, Transcribing };

constexpr std::string_view phase_name(Phase p) {
  switch (p) {
    case Phase::NoModel: return "no_model";
    case Phase::Downloading: return "downloading";
    case Phase::Loading: return "loading";
    case Phase::Ready: return "ready";
    case Phase::Recording: return "recording";
    case Phase::HandsFree: return "hands_free";
    case Phase::Transcribing: return "transcribing";
  }
  // Each enumerator returns above, so this is reached only by a value cast from outside the enum.
  // With no default label, a compiler can warn when a new phase lacks a case.
  return "loading";
}

struct ModelStatus {
  std::optional<std::string> error;
  std::uint64_t done = 0;
  std::uint64_t total = kDefaultModelTotal;
  bool present = false;
  bool downloading = false;
  bool operator==(const ModelStatus&) const = default;
};

enum class NoteState { Queued, Sent, Failed };

struct DiagNote {
  NoteState state = NoteState::Queued;
  // Empty is written as a null id in the status JSON.
  std::string report_id;
};

struct ProblemNote {
  NoteState state = NoteState::Queued;
  std::string report_id;
  std::string contact_email;
};

struct PendingDelete {
  std::string id;
  std::optional<std::string> last_text;
};

// An offered update as the user sees it.
struct UpdateProgress {
  std::string version;
  std::optional<std::string> error;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool installing = false;
  bool waiting = false;
};

}  // namespace talvex
