#include "core/history/history_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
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
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_entry_file(std::string_view name) { return extension_of(name) == "json"; }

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

// Renames and removals of records, and the records kept in memory, go under one lock: a save that
// found the record can then not write it back after a delete in between, and a kept record is never
// written over a newer save nor lost to an undo. What takes long (writing and flushing a temporary
// record) happens outside it, so that the lists never wait for a disk. Every history folder of the
// process shares it; there is only one.
std::mutex& records_mu() {
  static std::mutex mu;
  return mu;
}

// Signalled whenever an entry's temporary record is free to be written again.
std::condition_variable& claims_cv() {
  static std::condition_variable cv;
  return cv;
}

struct KeptRecord {
  Entry entry;
  std::uint64_t seq;  // when it was kept: the cap drops the one kept longest
};

// What a folder's records hold in memory, under records_mu.
struct FolderRecords {
  // Records whose save failed (a full disk, a flush that failed), the newest save of each id, in the
  // order the retries take them. The record on disk is then older than what the dictation knows,
  // perhaps still "recording": the kept one is shown in its place and written at the next chance.
  std::vector<KeptRecord> kept;
  std::uint64_t next_seq = 0;
  // Entries whose "<id>.json.tmp" is being written: one name, so one writer of it at a time.
  std::set<std::string, std::less<>> writing;
};

std::map<fs::path, FolderRecords>& folder_records() {
  static std::map<fs::path, FolderRecords> all;
  return all;
}

// Folders whose kept records the exit has written, under records_mu: a save that fails after that
// has no later chance, and says so as the exit does.
std::set<fs::path>& folders_past_exit() {
  static std::set<fs::path> folders;
  return folders;
}

std::string not_written_at_exit_line(std::string_view id, const Error& reason) {
  return "talvex: history: " + std::string(id) + " not written at exit: " + reason.full();
}

FolderRecords* records_of(const fs::path& folder) {
  auto& all = folder_records();
  auto it = all.find(folder);
  return it == all.end() ? nullptr : &it->second;
}

void tidy_locked(const fs::path& folder) {
  auto& all = folder_records();
  if (auto it = all.find(folder); it != all.end() && it->second.kept.empty() && it->second.writing.empty())
    all.erase(it);
}

std::vector<KeptRecord>::iterator find_kept(std::vector<KeptRecord>& kept, std::string_view id) {
  return std::find_if(kept.begin(), kept.end(), [&](const KeptRecord& k) { return k.entry.id == id; });
}

const Entry* kept_locked(const fs::path& folder, std::string_view id) {
  FolderRecords* r = records_of(folder);
  if (!r) return nullptr;
  auto it = find_kept(r->kept, id);
  return it == r->kept.end() ? nullptr : &it->entry;
}

void forget_kept_locked(const fs::path& folder, std::string_view id) {
  if (FolderRecords* r = records_of(folder))
    if (auto it = find_kept(r->kept, id); it != r->kept.end()) r->kept.erase(it);
  tidy_locked(folder);
}

// The entry replaces what was kept of it and goes to the back; past the cap the record kept longest
// goes, so that a disk that stays full cannot make the memory grow.
void keep_locked(const fs::path& folder, const Entry& entry, const Error& reason) {
  FolderRecords& records = folder_records()[folder];
  auto& kept = records.kept;
  if (auto it = find_kept(kept, entry.id); it != kept.end()) kept.erase(it);
  kept.push_back(KeptRecord{entry, records.next_seq++});
  if (folders_past_exit().contains(folder)) {
    log_line(not_written_at_exit_line(entry.id, reason));
  } else {
    log_line("talvex: history: " + entry.id + " not saved, kept to write later: " + reason.full());
  }
  if (kept.size() > kMaxKeptHistoryRecords) {
    auto oldest = std::min_element(kept.begin(), kept.end(),
                                   [](const KeptRecord& a, const KeptRecord& b) { return a.seq < b.seq; });
    log_line("talvex: history: " + oldest->entry.id + " dropped, more than " +
             std::to_string(kMaxKeptHistoryRecords) + " records kept to write later");
    kept.erase(oldest);
  }
}

// The right to write an entry's temporary record; given back when it goes.
class WriteClaim {
 public:
  WriteClaim(fs::path folder, std::string id) : folder_(std::move(folder)), id_(std::move(id)) {}
  WriteClaim(const WriteClaim&) = delete;
  WriteClaim& operator=(const WriteClaim&) = delete;
  ~WriteClaim() {
    {
      std::lock_guard lock(records_mu());
      if (FolderRecords* r = records_of(folder_)) r->writing.erase(id_);
      tidy_locked(folder_);
    }
    claims_cv().notify_all();
  }

 private:
  fs::path folder_;
  std::string id_;
};

// Under records_mu.
bool claimable_locked(const fs::path& folder, std::string_view id) {
  const FolderRecords* r = records_of(folder);
  return !r || !r->writing.contains(id);
}

// Waits while another thread writes the entry's temporary record. Only ever called holding no other
// claim, and a claim's holder never waits for one: no two writers wait for each other.
std::unique_ptr<WriteClaim> claim(const fs::path& folder, std::string_view id) {
  std::unique_lock lock(records_mu());
  claims_cv().wait(lock, [&] { return claimable_locked(folder, id); });
  folder_records()[folder].writing.emplace(id);
  return std::make_unique<WriteClaim>(folder, std::string(id));
}

// As claim, but none when another thread still writes it at the deadline.
std::unique_ptr<WriteClaim> claim_until(const fs::path& folder, std::string_view id, Instant deadline) {
  std::unique_lock lock(records_mu());
  if (!claims_cv().wait_until(lock, deadline, [&] { return claimable_locked(folder, id); })) return nullptr;
  folder_records()[folder].writing.emplace(id);
  return std::make_unique<WriteClaim>(folder, std::string(id));
}

// None while another thread writes it.
std::unique_ptr<WriteClaim> try_claim(const fs::path& folder, std::string_view id) {
  std::lock_guard lock(records_mu());
  auto& writing = folder_records()[folder].writing;
  if (writing.contains(id)) return nullptr;
  writing.emplace(id);
  return std::make_unique<WriteClaim>(folder, std::string(id));
}

bool file_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

enum class RecordState { Present, SoftDeleted, Gone };

RecordState record_state(const fs::path& folder, std::string_view id) {
  if (file_exists(entry_file(folder, id, ".json"))) return RecordState::Present;
  if (file_exists(entry_file(folder, id, ".json.del"))) return RecordState::SoftDeleted;
  return RecordState::Gone;
}

// Either the old record or the new one survives a crash; a failed write keeps the old one. The
// caller holds the entry's claim and renames under records_mu.
Result<void> write_temporary_record(const fs::path& folder, const Entry& entry) {
  return write_flushed_file(entry_file(folder, entry.id, ".json.tmp"), serialize_entry(entry), kHistoryFileMode);
}

// Under records_mu, after write_temporary_record succeeded.
Result<void> rename_temporary_record(const fs::path& folder, std::string_view id) {
  return rename_flushed_file(entry_file(folder, id, ".json.tmp"), entry_file(folder, id, ".json"));
}

// Writes the kept record of id, the caller holding its claim. A kept record is written only over
// its own record: once the entry is deleted it is dropped, and while it is soft-deleted it waits, so
// that an undo gets it back whole. An error only when its write failed.
Result<void> write_kept_record(const fs::path& folder, std::string_view id) {
  Entry entry;
  {
    std::lock_guard lock(records_mu());
    const Entry* kept = kept_locked(folder, id);
    if (!kept) return {};  // written, or its entry deleted, meanwhile
    switch (record_state(folder, id)) {
      case RecordState::Present:
        break;
      case RecordState::SoftDeleted:
        return {};
      case RecordState::Gone:
        forget_kept_locked(folder, id);
        return {};
    }
    entry = *kept;
  }
  if (auto written = write_temporary_record(folder, entry); !written) return written;
  std::lock_guard lock(records_mu());
  const RecordState state = record_state(folder, id);
  if (state != RecordState::Present || !kept_locked(folder, id)) {
    // Deleted while it was being written.
    ::unlink(entry_file(folder, id, ".json.tmp").c_str());
    if (state == RecordState::Gone) forget_kept_locked(folder, id);
    return {};
  }
  if (auto renamed = rename_temporary_record(folder, id); !renamed) return renamed;
  forget_kept_locked(folder, id);
  log_line("talvex: history: " + std::string(id) + " written at last");
  return {};
}

enum class KeptRetry {
  // A save's round: the first record that still fails ends it (the disk most likely still takes
  // nothing) and goes to the back, so that each save tries at most one write that fails and a
  // record that fails for a reason of its own does not hold up the others.
  UntilOneFails,
  // The last chance, at exit: every one is tried, and each that fails says so.
  Every,
};

// The reason logged for a kept record whose claim the exit could not have in time.
constexpr std::string_view kSaveStillUnderWay = "a save of it is still under way";

// The exit missed the kept record of id, whose claim another thread holds: said only when the exit
// would have written it, so that a deleted or set-aside entry stays as quiet as write_kept_record
// leaves it.
void log_missed_at_exit(const fs::path& folder, std::string_view id) {
  std::lock_guard lock(records_mu());
  if (kept_locked(folder, id) && record_state(folder, id) == RecordState::Present)
    log_line(not_written_at_exit_line(id, Error(std::string(kSaveStillUnderWay))));
}

void retry_kept(const fs::path& folder, KeptRetry mode, std::string_view except_id = {}) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(records_mu());
    if (const FolderRecords* r = records_of(folder))
      for (const KeptRecord& k : r->kept)
        if (k.entry.id != except_id) ids.push_back(k.entry.id);
  }
  // One deadline for the whole pass: a claim still held once it is past is not waited for, one
  // free then is still taken.
  const Instant give_up = std::chrono::steady_clock::now() + kExitHistorySaveWait;
  for (const std::string& id : ids) {
    // A save holds its own claim here and so never waits for another; a record being written by
    // someone else is theirs to finish.
    auto held = mode == KeptRetry::Every ? claim_until(folder, id, give_up) : try_claim(folder, id);
    if (!held) {
      if (mode == KeptRetry::Every) log_missed_at_exit(folder, id);
      continue;
    }
    auto written = write_kept_record(folder, id);
    if (written) continue;
    if (mode == KeptRetry::Every) {
      log_line(not_written_at_exit_line(id, written.error()));
      continue;
    }
    std::lock_guard lock(records_mu());
    if (FolderRecords* r = records_of(folder))
      if (auto it = find_kept(r->kept, id); it != r->kept.end()) std::rotate(it, it + 1, r->kept.end());
    return;
  }
}

// A save of the entry, after a round of the kept records: false, with nothing written, when
// only_if_present and the entry's record is gone or soft-deleted (before or while it is written).
// A save that fails keeps the entry in place of whatever was kept of it.
bool save_entry(const fs::path& folder, const Entry& entry, bool only_if_present) {
  const auto own = claim(folder, entry.id);
  if (only_if_present) {
    std::lock_guard lock(records_mu());
    if (record_state(folder, entry.id) != RecordState::Present) return false;
  }
  retry_kept(folder, KeptRetry::UntilOneFails, entry.id);
  auto saved = write_temporary_record(folder, entry);
  std::lock_guard lock(records_mu());
  if (only_if_present && record_state(folder, entry.id) != RecordState::Present) {
    if (saved) ::unlink(entry_file(folder, entry.id, ".json.tmp").c_str());
    return false;
  }
  if (saved) saved = rename_temporary_record(folder, entry.id);
  if (saved) {
    forget_kept_locked(folder, entry.id);
  } else {
    keep_locked(folder, entry, saved.error());
  }
  return true;
}

using KeptIds = std::set<std::string, std::less<>>;

KeptIds kept_ids(const fs::path& folder) {
  std::lock_guard lock(records_mu());
  KeptIds ids;
  if (const FolderRecords* r = records_of(folder))
    for (const KeptRecord& k : r->kept) ids.insert(k.entry.id);
  return ids;
}

// Each listed entry as its newest save: a kept record in place of the one read from disk. A record
// that was kept when the list began and has been written since is read again, or the list would
// show the older record read before that write (renamed before it stopped being kept).
void show_kept(const fs::path& folder, std::vector<Entry>& entries, const KeptIds& kept_before) {
  std::vector<std::size_t> read_again;
  {
    std::lock_guard lock(records_mu());
    const FolderRecords* r = records_of(folder);
    if (!r && kept_before.empty()) return;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (const Entry* k = kept_locked(folder, entries[i].id)) {
        entries[i] = *k;
      } else if (kept_before.contains(entries[i].id)) {
        read_again.push_back(i);
      }
    }
  }
  for (std::size_t i : read_again)
    if (auto again = read_entry_file(folder, entries[i].id)) entries[i] = std::move(*again);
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

  // Claimed before its first file exists: the sweep of stray files then leaves the new recording
  // alone until its record is there.
  const auto own = claim(folder, id);
  const fs::path wav_path = entry_file(folder, id, ".wav");
  auto fd = create_wav_file(wav_path);
  if (!fd) return std::unexpected(fd.error());

  RecordingFiles files;
  files.entry.id = id;
  files.entry.started_at = ms / 1000;
  files.entry.duration_s = 0.0;
  files.entry.status = EntryStatus::Recording;
  files.wav = WavWriter{0, *fd};
  retry_kept(folder, KeptRetry::UntilOneFails, id);
  auto saved = write_temporary_record(folder, files.entry);
  if (saved) {
    std::lock_guard lock(records_mu());
    saved = rename_temporary_record(folder, id);
  }
  // Not kept when it fails: the start fails as a whole, and the entry is never made.
  if (!saved) {
    close_wav_writer(files.wav);
    ::unlink(wav_path.c_str());
    return std::unexpected(saved.error());
  }
  return files;
}

void save_history_entry(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return;
  save_entry(folder, entry, false);
}

bool save_history_entry_if_present(const fs::path& folder, const Entry& entry) {
  if (!entry_id_is_valid(entry.id)) return false;
  return save_entry(folder, entry, true);
}

void write_kept_history_entries(const fs::path& folder) { retry_kept(folder, KeptRetry::UntilOneFails); }

void write_kept_history_entries_at_exit(const fs::path& folder) {
  {
    std::lock_guard lock(records_mu());
    folders_past_exit().insert(folder);
  }
  retry_kept(folder, KeptRetry::Every);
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
  bool was_kept = false;
  {
    std::lock_guard lock(records_mu());
    was_kept = kept_locked(folder, id) != nullptr;
  }
  auto entry = read_entry_file(folder, id);
  if (!entry) return std::nullopt;
  {
    std::lock_guard lock(records_mu());
    if (const Entry* kept = kept_locked(folder, id)) return *kept;
  }
  // Written since it was read: the record on disk is the newer one now.
  if (was_kept) return read_entry_file(folder, id);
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

bool restore_soft_deleted_entry_files(const fs::path& folder, std::string_view id,
                                      const std::function<void()>& restored) {
  if (!entry_id_is_valid(id)) return false;
  std::lock_guard lock(records_mu());
  const bool back =
      std::rename(entry_file(folder, id, ".json.del").c_str(), entry_file(folder, id, ".json").c_str()) == 0;
  std::rename(entry_file(folder, id, ".wav.del").c_str(), entry_file(folder, id, ".wav").c_str());
  if (back && restored) restored();
  return back;
}

namespace {

void unlink_soft_deleted_locked(const fs::path& folder, std::string_view id) {
  for (std::string_view ending : {".json.del", ".wav.del"}) ::unlink(entry_file(folder, id, ending).c_str());
}

// The entry a file of the folder belongs to: its name up to the first ".".
std::string_view owner_of(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

void purge_deleted_entries(const fs::path& folder, std::optional<std::string_view> id) {
  if (id) {
    if (!entry_id_is_valid(*id)) return;
    std::lock_guard lock(records_mu());
    unlink_soft_deleted_locked(folder, *id);
    return;
  }
  std::vector<std::string> doomed;
  for (auto& name : folder_names(folder))
    if (utf8_lossy(name).ends_with(".del")) doomed.push_back(std::move(name));
  std::lock_guard lock(records_mu());
  for (const auto& name : doomed) ::unlink((folder / name).c_str());
}

bool purge_soft_deleted_entry_files(const fs::path& folder, std::string_view id, const std::function<bool()>& due) {
  if (!entry_id_is_valid(id)) return false;
  std::lock_guard lock(records_mu());
  if (!due()) return false;
  unlink_soft_deleted_locked(folder, id);
  return true;
}

void sweep_stray_history_files(const fs::path& folder, const std::set<std::string, std::less<>>& spared) {
  std::vector<std::string> strays;
  for (auto& name : folder_names(folder)) {
    const std::string_view ext = extension_of(name);
    if (ext != "wav" && ext != "tmp" && ext != "del") continue;
    if (spared.contains(owner_of(name))) continue;
    strays.push_back(std::move(name));
  }
  std::lock_guard lock(records_mu());
  const FolderRecords* r = records_of(folder);
  for (const auto& name : strays) {
    const std::string_view id = owner_of(name);
    // A record being written right now is its writer's: the rename that follows needs its file.
    if (r && r->writing.contains(id)) continue;
    // A recording with a readable record belongs to an entry made since the caller listed them (a
    // dictation that has just started), not to a deleted one.
    if (extension_of(name) == "wav" && read_entry_file(folder, id)) continue;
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
