#include "core/history/history_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/audio/wav_reader.h"
#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

namespace talvex {
namespace {

constexpr std::string_view kHistoryEvent = "history";

fs::path entry_file(const fs::path& folder, std::string_view id, std::string_view ending) {
  std::string name(id);
  name += ending;
  return folder / name;
}

// The part after the last ".", none when there is no "." or the only one starts the name.
bool is_entry_file(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// A record holds one dictation's text: a few KiB even for the longest one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// The record stored as "<id>.json" counts only when it names that same id: a copy under another
// name ("<id> (copy).json") is not an entry, and nothing is ever done to the entry it names.
std::optional<Entry> read_entry_file(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return std::nullopt;
  auto text = read_file(entry_file(folder, id, ".json"), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto entry = parse_entry(*text);
  if (!entry || entry->id != id) return std::nullopt;
  return entry;
}

// Names of the folder's entries; empty when it cannot be listed.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// "<id>.json" without its ending.
std::string_view id_of_record(std::string_view name) { return name.substr(0, name.size() - std::string_view(".json").size()); }

// The milliseconds of an id made by create_recording_files: decimal digits, perhaps "-" and more
// digits; none for any other id.
std::optional<std::int64_t> id_millis(std::string_view id) {
  const auto dash = id.find('-');
  const std::string_view ms = id.substr(0, dash);
  if (dash != std::string_view::npos) {
    const std::string_view n = id.substr(dash + 1);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
  if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size() || value < 0) return std::nullopt;
  return value;
}

bool newer_first(const Entry& a, const Entry& b) {
  if (a.started_at != b.started_at) return a.started_at > b.started_at;
  return a.id > b.id;
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// A record is removed, and a late save looks for it and writes it, one at a time: a save that found
// the record can then not write it back after a delete in between. Every history folder of the
// process shares it; there is only one.
std::mutex& record_removal_mu() {
  static std::mutex mu;
  return mu;
}

Result<void> write_record(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return fail("bad id");
  // Either the old record or the new one survives a crash; a failed save keeps the old one.
  return atomic_replace(entry_file(folder, entry.id, ".json"), serialize_entry(entry), kHistoryFileMode,
                        entry_file(folder, entry.id, ".json.tmp"));
}

std::int64_t wall_millis(Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

fs::path history_folder() { return user_data_dir() / "lumen-quokkas" / "recordings"; }

std::string history_not_writable_line(const fs::path& folder) {
  return "talvex: history folder not writable: " + utf8_lossy(folder.native());
}

Result<RecordingFiles> create_recording_files(const fs::path& folder, Clock& clock) {
  const std::int64_t ms = wall_millis(clock);
  if (auto made = create_dirs(folder, kHistoryFolderMode); !made) return std::unexpected(made.error());

  std::string id;
  for (std::uint64_t n = 0;; ++n) {
    id = std::to_string(ms);
    if (n > 0) id += "-" + std::to_string(n);
    struct stat st{};
    // Any answer means the name is taken; a failed query, whatever the reason, counts as free.
    if (::lstat(entry_file(folder, id, ".json").c_str(), &st) != 0) break;
  }

  const fs::path wav_path = entry_file(folder, id, ".wav");
  auto fd = create_wav_file(wav_path);
  if (!fd) return std::unexpected(fd.error());

  RecordingFiles files;
  files.entry.id = id;
  files.entry.started_at = ms / 1000;
  files.entry.duration_s = 0.0;
  files.entry.status = EntryStatus::Recording;
  files.wav = WavWriter{0, *fd};
  if (auto saved = write_record(folder, files.entry); !saved) {
    close_wav_writer(files.wav);
    ::unlink(wav_path.c_str());
    return std::unexpected(saved.error());
  }
  return files;
}

void save_history_entry(const fs::path& folder, const Entry& entry) { (void)write_record(folder, entry); }

bool save_history_entry_if_present(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return false;
  std::lock_guard lock(record_removal_mu());
  struct stat st{};
  if (::lstat(entry_file(folder, entry.id, ".json").c_str(), &st) != 0) return false;
  (void)write_record(folder, entry);
  return true;
}

std::vector<Entry> list_history_entries(const fs::path& folder) {
  std::vector<Entry> entries;
  for (const auto& name : folder_names(folder)) {
    if (!is_entry_file(name)) continue;
    if (auto e = read_entry_file(folder, id_of_record(name))) entries.push_back(std::move(*e));
  }
  std::sort(entries.begin(), entries.end(), newer_first);
  return entries;
}

std::vector<Entry> list_newest_history_entries(const fs::path& folder, std::size_t limit) {
  struct Candidate {
    std::string_view id;
    std::int64_t started_at;
  };
  const std::vector<std::string> names = folder_names(folder);
  std::vector<Candidate> timed;
  std::vector<Entry> entries;
  for (const auto& name : names) {
    if (!is_entry_file(name)) continue;
    const std::string_view id = id_of_record(name);
    if (auto ms = id_millis(id)) {
      timed.push_back({id, *ms / 1000});
    } else if (auto e = read_entry_file(folder, id)) {
      entries.push_back(std::move(*e));
    }
  }
  std::sort(timed.begin(), timed.end(), [](const Candidate& a, const Candidate& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id > b.id;
  });
  // Read in the order the ids give until enough records are valid: every record left unread comes
  // after all of them.
  std::size_t valid = 0;
  for (const Candidate& c : timed) {
    if (valid == limit) break;
    auto e = read_entry_file(folder, c.id);
    if (!e) continue;
    if (e->started_at != c.started_at) {
      auto all = list_history_entries(folder);
      if (all.size() > limit) all.resize(limit);
      return all;
    }
    entries.push_back(std::move(*e));
    ++valid;
  }
  std::sort(entries.begin(), entries.end(), newer_first);
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

std::optional<Entry> load_history_entry(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return std::nullopt;
  return read_entry_file(folder, id);
}

Result<std::vector<float>> load_entry_audio(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return fail("bad id");
  return read_wav_16k(entry_file(folder, id, ".wav"));
}

void delete_entry_files(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return;
  std::lock_guard lock(record_removal_mu());
  for (std::string_view ending : {".json", ".wav", ".json.del", ".wav.del"})
    ::unlink(entry_file(folder, id, ending).c_str());
}

bool soft_delete_entry_files(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return false;
  std::lock_guard lock(record_removal_mu());
  if (std::rename(entry_file(folder, id, ".json").c_str(), entry_file(folder, id, ".json.del").c_str()) != 0)
    return false;
  std::rename(entry_file(folder, id, ".wav").c_str(), entry_file(folder, id, ".wav.del").c_str());
  return true;
}

void purge_deleted_entries(const fs::path& folder, std::optional<std::string_view> id) {
  for (const auto& name : folder_names(folder)) {
    const std::string shown = utf8_lossy(name);
    if (!std::string_view(shown).ends_with(".del")) continue;
    std::string_view base = strip_suffix(shown, ".del");
    base = strip_suffix(base, ".json");
    base = strip_suffix(base, ".wav");
    if (id && base != *id) continue;
    ::unlink((folder / name).c_str());
  }
}

std::vector<Entry> recover_interrupted_entries(const fs::path& folder) {
  purge_deleted_entries(folder);
  std::vector<Entry> recovered;
  for (Entry& e : list_history_entries(folder)) {
    if (e.status != EntryStatus::Recording) continue;
    auto samples = finalize_wav(entry_file(folder, e.id, ".wav"));
    if (!samples || *samples == 0) {
      delete_entry_files(folder, e.id);
      continue;
    }
    e.duration_s = static_cast<double>(*samples) / 16000.0;
    e.status = EntryStatus::Interrupted;
    save_history_entry(folder, e);
    recovered.push_back(std::move(e));
  }
  if (!recovered.empty())
    log_line("talvex: history: " + std::to_string(recovered.size()) + " interrupted dictation(s) found");
  return recovered;
}

void emit_history_changed(AppHandle& app) { app.emit(kHistoryEvent, "null"); }
void emit_history_changed(AppHandle& app, std::string_view id) { app.emit(kHistoryEvent, dump_json(Json(std::string(id)))); }

}  // namespace talvex
