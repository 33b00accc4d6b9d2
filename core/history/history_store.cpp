#include "core/history/history_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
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

// Records are written and removed one at a time: a save that found the record can then not write it
// back after a delete in between, and a kept record is never written over a newer save. Every
// history folder of the process shares it; there is only one.
std::mutex& records_mu() {
  static std::mutex mu;
  return mu;
}

// Records whose save failed (a full disk, a flush that failed), the newest save of each id, by
// folder; under records_mu. The record on disk is then older than what the dictation knows, perhaps
// still "recording": the kept one is shown in its place and written at the next chance.
using KeptRecords = std::map<std::string, Entry, std::less<>>;
std::map<fs::path, KeptRecords>& kept_records() {
  static std::map<fs::path, KeptRecords> kept;
  return kept;
}

bool file_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> write_record(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return fail("bad id");
  // Either the old record or the new one survives a crash; a failed save keeps the old one.
  return atomic_replace(entry_file(folder, entry.id, ".json"), serialize_entry(entry), kHistoryFileMode,
                        entry_file(folder, entry.id, ".json.tmp"));
}

// Under records_mu. A kept record is written only over its own record: once the entry is deleted it
// is dropped, and while it is soft-deleted it waits, so that an undo gets it back whole.
void write_kept_locked(const fs::path& folder) {
  auto& all = kept_records();
  auto it = all.find(folder);
  if (it == all.end()) return;
  KeptRecords& kept = it->second;
  for (auto e = kept.begin(); e != kept.end();) {
    if (file_exists(entry_file(folder, e->first, ".json"))) {
      if (write_record(folder, e->second)) {
        log_line("talvex: history: " + e->first + " written at last");
        e = kept.erase(e);
        continue;
      }
    } else if (!file_exists(entry_file(folder, e->first, ".json.del"))) {
      e = kept.erase(e);
      continue;
    }
    ++e;
  }
  if (kept.empty()) all.erase(it);
}

void forget_kept_locked(const fs::path& folder, std::string_view id) {
  auto& all = kept_records();
  auto it = all.find(folder);
  if (it == all.end()) return;
  if (auto e = it->second.find(id); e != it->second.end()) it->second.erase(e);
  if (it->second.empty()) all.erase(it);
}

// Under records_mu: the entry's own save supersedes whatever was kept of it; a save that fails is
// kept in its turn, and says so.
void save_locked(const fs::path& folder, const Entry& entry) {
  forget_kept_locked(folder, entry.id);
  write_kept_locked(folder);
  if (auto saved = write_record(folder, entry); !saved) {
    kept_records()[folder][entry.id] = entry;
    log_line("talvex: history: " + entry.id + " not saved, kept to write later: " + saved.error().full());
  }
}

using KeptIds = std::set<std::string, std::less<>>;

KeptIds kept_ids(const fs::path& folder) {
  std::lock_guard lock(records_mu());
  KeptIds ids;
  if (auto it = kept_records().find(folder); it != kept_records().end())
    for (const auto& [id, entry] : it->second) ids.insert(id);
  return ids;
}

// Each listed entry as its newest save: a kept record in place of the one read from disk. A record
// that was kept when the list began and has been written since is read again, or the list would
// show the older record read before that write.
void show_kept(const fs::path& folder, std::vector<Entry>& entries, const KeptIds& kept_before) {
  std::lock_guard lock(records_mu());
  auto it = kept_records().find(folder);
  if (it == kept_records().end() && kept_before.empty()) return;
  for (Entry& e : entries) {
    if (it != kept_records().end()) {
      if (auto k = it->second.find(e.id); k != it->second.end()) {
        e = k->second;
        continue;
      }
    }
    if (kept_before.contains(e.id))
      if (auto again = read_entry_file(folder, e.id)) e = std::move(*again);
  }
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
  std::lock_guard lock(records_mu());
  write_kept_locked(folder);
  // Not kept when it fails: the start fails as a whole, and the entry is never made.
  if (auto saved = write_record(folder, files.entry); !saved) {
    close_wav_writer(files.wav);
    ::unlink(wav_path.c_str());
    return std::unexpected(saved.error());
  }
  return files;
}

void save_history_entry(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return;
  std::lock_guard lock(records_mu());
  save_locked(folder, entry);
}

bool save_history_entry_if_present(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return false;
  std::lock_guard lock(records_mu());
  if (!file_exists(entry_file(folder, entry.id, ".json"))) return false;
  save_locked(folder, entry);
  return true;
}

void write_kept_history_entries(const fs::path& folder) {
  std::lock_guard lock(records_mu());
  write_kept_locked(folder);
}

namespace {

std::vector<Entry> list_entries_on_disk(const fs::path& folder) {
  std::vector<Entry> entries;
  for (const auto& name : folder_names(folder)) {
    if (!is_entry_file(name)) continue;
    if (auto e = read_entry_file(folder, id_of_record(name))) entries.push_back(std::move(*e));
  }
  std::sort(entries.begin(), entries.end(), newer_first);
  return entries;
}

std::vector<Entry> list_newest_entries_on_disk(const fs::path& folder, std::size_t limit) {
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
      auto all = list_entries_on_disk(folder);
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

}  // namespace

std::vector<Entry> list_history_entries(const fs::path& folder) {
  const auto kept_before = kept_ids(folder);
  auto entries = list_entries_on_disk(folder);
  show_kept(folder, entries, kept_before);
  return entries;
}

std::vector<Entry> list_newest_history_entries(const fs::path& folder, std::size_t limit) {
  const auto kept_before = kept_ids(folder);
  auto entries = list_newest_entries_on_disk(folder, limit);
  show_kept(folder, entries, kept_before);
  return entries;
}

std::optional<Entry> load_history_entry(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return std::nullopt;
  std::lock_guard lock(records_mu());
  auto entry = read_entry_file(folder, id);
  if (!entry) return std::nullopt;
  auto& all = kept_records();
  if (auto it = all.find(folder); it != all.end())
    if (auto k = it->second.find(id); k != it->second.end()) return k->second;
  return entry;
}

Result<std::vector<float>> load_entry_audio(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return fail("bad id");
  return read_wav_16k(entry_file(folder, id, ".wav"));
}

void delete_entry_files(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return;
  std::lock_guard lock(records_mu());
  forget_kept_locked(folder, id);
  for (std::string_view ending : {".json", ".wav", ".json.del", ".wav.del"})
    ::unlink(entry_file(folder, id, ending).c_str());
}

bool soft_delete_entry_files(const fs::path& folder, std::string_view id) {
  if (!entry_id_is_valid(id)) return false;
  std::lock_guard lock(records_mu());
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
