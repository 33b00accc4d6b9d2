#pragma once
// The history folder: one "<id>.json" record and one "<id>.wav" recording per dictation, with
// "<id>.json.del" / "<id>.wav.del" for an entry deleted but still undoable. Every operation works on
// the files as they are, so the dictation thread, the retention sweep, the purge threads and the
// page's commands can share the folder; records are written and removed one at a time, so that a
// late save never brings a deleted entry back.
//
// The one thing held in memory is a record whose save failed (a full disk, a flush that failed): the
// newest save of that entry is kept, shown by the lists and load_history_entry in place of the older
// record on disk, and written over it at a later chance: each record write first retries the kept
// records until one of them still fails, as does write_kept_history_entries, and the exit tries
// every one, waiting only briefly for saves still writing them (write_kept_history_entries_at_exit).
// A kept record is written only while the entry's record is there; once the entry is deleted it is
// dropped, and while it is soft-deleted it waits for an undo. At most kMaxKeptHistoryRecords are
// kept per folder.
//
// Records are renamed and removed under one lock, deletes, undos, purges and the sweep of stray files
// included; the temporary record is written and flushed outside it, so the lists and loads never
// wait for a disk.
//
// Every path is built from an id only after entry_id_is_valid accepted it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/wav_file.h"
#include "core/history/entry.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace talvex {

// Records and recordings hold what the user said: owner-only from creation on.
inline constexpr unsigned kHistoryFolderMode = 0700;
inline constexpr unsigned kHistoryFileMode = 0600;

// The user's data folder / "lumen-quokkas" / "recordings". Computed once at start-up by the caller
// and kept; the folder itself is created by the first recording.
std::filesystem::path history_folder();

// The files of a recording that has just started: its record (status recording, saved) and the
// recording file, open and positioned after its header, for the recorder to append to.
struct RecordingFiles {
  Entry entry;
  WavWriter wav;
};

// Records kept in memory at most; past that the one kept longest is dropped, logging
// "talvex: history: {id} dropped, more than 64 records kept to write later".
inline constexpr std::size_t kMaxKeptHistoryRecords = 64;

// Creates the folder (0700, with missing parents), picks the id from the wall clock's milliseconds
// ("<ms>", or "<ms>-1", "<ms>-2", ... when a record of that id exists), creates "<id>.wav" with its
// header and saves the record, after the kept records. A header or a record that cannot be written
// fails the whole creation and takes the new "<id>.wav" with it: a dictation without its record
// would otherwise be kept under a record rebuilt without its start time, or not at all. On failure
// the caller logs history_not_writable_line and records without files.
Result<RecordingFiles> create_recording_files(const std::filesystem::path& folder, Clock& clock = system_clock());

// "talvex: history folder not writable: {}" with the folder (invalid UTF-8 shown as U+FFFD).
std::string history_not_writable_line(const std::filesystem::path& folder);

// Replaces "<id>.json" atomically through "<id>.json.tmp" (mode 0600): a crash leaves the old
// record or the new one. The kept records of other entries are retried first, until one still
// fails (as write_kept_history_entries does). A save that fails is not reported to the caller: it
// logs "talvex: history: {id} not saved, kept to write later: {reason}" and the entry is kept in
// place of what was kept of it before. An entry with an invalid id is not written.
void save_history_entry(const std::filesystem::path& folder, const Entry& entry);

// Saves the entry as save_history_entry does, but only while its record is still in the folder:
// false, with nothing written, once the entry is deleted or soft-deleted. For a result that comes
// in long after the entry was read (recognising it again), so that it never brings a deleted entry
// back. Serialised with delete_entry_files and soft_delete_entry_files.
bool save_history_entry_if_present(const std::filesystem::path& folder, const Entry& entry);

// Writes the kept records of the folder that can be written now, oldest first, until one still
// fails (which then waits behind the others); each one written logs
// "talvex: history: {id} written at last". For the end of a dictation that wrote no record itself.
void write_kept_history_entries(const std::filesystem::path& folder);

// How long the exit's pass over the kept records waits, in all, for other writes of those entries
// still under way. Such a write most likely outlived the exit's wait for dictations, so its disk has
// hung rather than slowed (a record takes milliseconds): waiting longer seldom sees it end and
// holds up the rest of the exit, the clipboard's hand-off included. A few seconds still let one that
// was about to end finish first; one deadline for the pass, as up to 64 records may be kept.
inline constexpr std::chrono::seconds kExitHistorySaveWait{5};

// The last chance before the process ends: tries every kept record once and logs
// "talvex: history: {id} not written at exit: {reason}" for each that still fails, and for each
// whose entry another thread is still writing kExitHistorySaveWait after the pass began: "a save of
// it is still under way". A soft-deleted entry's kept record is not written (the delete
// becomes final at the next start). A save of the folder that fails afterwards (work that outlived
// the exit's wait) logs that same line instead of the kept one: nothing will write it later.
void write_kept_history_entries_at_exit(const std::filesystem::path& folder);

// Every readable record, newest first (larger started_at, then larger id as bytes). A folder that
// cannot be listed gives an empty list; unreadable records are skipped.
std::vector<Entry> list_history_entries(const std::filesystem::path& folder);

// The first `limit` entries of list_history_entries, reading only the newest records: an id made
// here is the start time in milliseconds (and "-n"), so it tells a record's place before it is
// read. Records under other ids are all read. Should a record read disagree with its id's time, the
// whole folder is read instead.
std::vector<Entry> list_newest_history_entries(const std::filesystem::path& folder, std::size_t limit);

// The record of id; none for an invalid id or an unreadable record.
std::optional<Entry> load_history_entry(const std::filesystem::path& folder, std::string_view id);

// The recording of id as 16 kHz mono samples; "bad id" for an invalid id.
Result<std::vector<float>> load_entry_audio(const std::filesystem::path& folder, std::string_view id);

// Removes "<id>.json", "<id>.wav", "<id>.json.del" and "<id>.wav.del", and forgets a kept record of
// the id; failures (a missing file is normal) are ignored. An invalid id does nothing.
void delete_entry_files(const std::filesystem::path& folder, std::string_view id);

// The delete that can be undone: renames "<id>.json" to "<id>.json.del", then "<id>.wav" to
// "<id>.wav.del" (a failure of the second is ignored). False, with nothing renamed, for an invalid
// id or when the record cannot be renamed (it is not there, for one).
bool soft_delete_entry_files(const std::filesystem::path& folder, std::string_view id);

// The undo of soft_delete_entry_files: renames "<id>.json.del" back to "<id>.json", then
// "<id>.wav.del" to "<id>.wav" (tried either way, its failure ignored), and when the record came back
// calls `restored`. False for an invalid id or when the record could not be renamed back (purged, or
// never deleted). All of it under the records' lock, so that a kept record of the entry sees it
// either deleted or back, never gone, and so that it and purge_soft_deleted_entry_files never both
// act on one entry: `restored` is where the caller ends the delete's window.
bool restore_soft_deleted_entry_files(const std::filesystem::path& folder, std::string_view id,
                                      const std::function<void()>& restored = {});

// Removes soft-deleted files ("....del"): all of them, or "<id>.json.del" and "<id>.wav.del" of one
// valid id, under the records' lock.
void purge_deleted_entries(const std::filesystem::path& folder, std::optional<std::string_view> id = std::nullopt);

// The purge that ends a delete's undo window: asks `due` under the records' lock whether the window
// is still this purge's to close and, when it is, removes "<id>.json.del" and "<id>.wav.del" before
// the lock goes. An undo (restore_soft_deleted_entry_files) thus either comes first, takes the
// window in its `restored` and keeps the whole entry, or comes after and finds it gone. False, with
// nothing removed, when `due` said no or the id is invalid.
bool purge_soft_deleted_entry_files(const std::filesystem::path& folder, std::string_view id,
                                    const std::function<bool()>& due);

// Removes what deleting every entry leaves behind: each file whose extension (after the last ".")
// is "wav", "tmp" or "del", except those of spared entries (the name up to its first "."), those of
// an entry whose record is being written at that moment, and a recording with a readable record (an
// entry made since the caller listed the entries it deleted). Other files (an unreadable record,
// for one) stay.
void sweep_stray_history_files(const std::filesystem::path& folder,
                               const std::set<std::string, std::less<>>& spared);

// Run once at start-up, before the retention sweep: purges every leftover ".del" file, then
// completes each record left in status recording: its header is sized from the data on disk and it
// becomes interrupted with its real duration, or, when the recording is missing or empty, the entry
// is deleted. Logs "talvex: history: {} interrupted dictation(s) found" when any was completed.
// Answers the completed entries, newest first; the caller keeps them as the recovered list and
// opens the window when it is not empty.
std::vector<Entry> recover_interrupted_entries(const std::filesystem::path& folder);

// Tells the page to reload the list: event "history" with the payload null.
void emit_history_changed(AppHandle& app);
// Tells the page that this entry was just recognised again: event "history" with its id.
void emit_history_changed(AppHandle& app, std::string_view id);

}  // namespace talvex
