#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/audio/wav_file.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_util.h"

using namespace talvex;
using talvex::test::TempDir;
using namespace std::chrono_literals;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

void write_text(const fs::path& p, const std::string& text) { ASSERT_TRUE(atomic_replace(p, text).has_value()); }

Entry make_entry(std::string id, std::int64_t started_at, EntryStatus st = EntryStatus::Ok) {
  return Entry{std::move(id), started_at, 1.5, st, "text", std::nullopt};
}

// A recording cut off by a crash: the header as written at creation (data size 0) and the samples.
void write_unfinished_wav(const fs::path& p, std::size_t samples) {
  auto h = wav_header(0);
  std::string bytes(h.begin(), h.end());
  for (std::size_t i = 0; i < samples; ++i) {
    std::int16_t v = static_cast<std::int16_t>((i % 200) * 100 - 10000);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  write_text(p, bytes);
}

bool log_has(const std::string& text) {
  for (const auto& line : applog_snapshot())
    if (line.ends_with(text)) return true;
  return false;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// 2023-11-14T22:13:20.123Z
const WallTime kStart = WallTime(std::chrono::milliseconds(1'700'000'000'123));

}  // namespace

TEST(HistoryStore, RecordingsInTheSameMillisecondGetDistinctIdsAndPrivateFiles) {
  TempDir dir;
  const fs::path folder = dir / "data" / "lumen-quokkas" / "recordings";
  ManualClock clock(kStart);
  mode_t saved = ::umask(0);
  auto a = create_recording_files(folder, clock);
  auto b = create_recording_files(folder, clock);
  auto c = create_recording_files(folder, clock);
  ::umask(saved);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->entry.id, "1700000000123");
  EXPECT_EQ(b->entry.id, "1700000000123-1");
  EXPECT_EQ(c->entry.id, "1700000000123-2");

  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u) << "missing parents are created private too";
  for (const auto& name : names_in(folder)) EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"1700000000123.json", "1700000000123.wav", "1700000000123-1.json",
                                                      "1700000000123-1.wav", "1700000000123-2.json",
                                                      "1700000000123-2.wav"}));

  EXPECT_EQ(read_file(folder / "1700000000123-1.json").value(),
            R"({"id":"1700000000123-1","started_at":1700000000,"duration_s":0.0,"status":"recording","text":null,"error":null})");
  // The recorder appends right after the header.
  EXPECT_EQ(a->wav.samples_written, 0u);
  EXPECT_EQ(::lseek(a->wav.fd, 0, SEEK_CUR), 44);
  append_wav_samples(a->wav, std::vector<float>(16000, 0.1f));
  for (auto* r : {&*a, &*b, &*c}) close_wav_writer(r->wav);
  EXPECT_EQ(finalize_wav(folder / "1700000000123.wav").value(), 16000u);
  EXPECT_EQ(fs::file_size(folder / "1700000000123-2.wav"), 44u);
}

TEST(HistoryStore, CreateFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  write_text(dir / "file", "x");
  ManualClock clock(kStart);
  EXPECT_FALSE(create_recording_files(dir / "file" / "recordings", clock).has_value());
  EXPECT_EQ(history_not_writable_line(fs::path("/tmp/a\xff/recordings")),
            "talvex: history folder not writable: /tmp/a\uFFFD/recordings");
}

// The recording can be made but its record cannot (the disk filled up between the two, here a
// folder in the way of the temporary record): the start fails as a whole and leaves nothing behind,
// so the dictation goes on without an entry instead of keeping a recording whose record is rebuilt
// later without its start time.
TEST(HistoryStore, ARecordThatCannotBeSavedFailsTheCreation) {
  TempDir dir;
  const fs::path folder = dir / "recordings";
  ManualClock clock(kStart);
  fs::create_directories(folder / "1700000000123.json.tmp");
  const std::size_t fds = open_descriptors();

  auto r = create_recording_files(folder, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("1700000000123.json.tmp"), std::string::npos) << r.error().full();
  EXPECT_EQ(names_in(folder), std::set<std::string>{"1700000000123.json.tmp"}) << "no recording without its record";
  EXPECT_EQ(open_descriptors(), fds) << "the recording file is closed";

  // Nothing of the failed start holds the id: once the record can be written, it is the same one.
  fs::remove(folder / "1700000000123.json.tmp");
  auto again = create_recording_files(folder, clock);
  ASSERT_TRUE(again.has_value()) << again.error().full();
  EXPECT_EQ(again->entry.id, "1700000000123");
  EXPECT_EQ(again->entry.started_at, 1'700'000'000);
  close_wav_writer(again->wav);
}

TEST(HistoryStore, ClockBeforeTheEpochGivesIdZero) {
  TempDir dir;
  ManualClock clock(WallTime(std::chrono::seconds(-100)));
  auto r = create_recording_files(dir.path(), clock);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->entry.id, "0");
  EXPECT_EQ(r->entry.started_at, 0);
  close_wav_writer(r->wav);
}

TEST(HistoryStore, ListsNewestFirstAndSkipsWhatIsNotARecord) {
  TempDir dir;
  const fs::path f = dir.path();
  for (const auto& e : {make_entry("1000", 1), make_entry("1000-1", 1), make_entry("1000-2", 1),
                        make_entry("1000-10", 1), make_entry("2000", 2), make_entry("500", 0)})
    save_history_entry(f, e);
  // Leftovers and strangers that must stay invisible.
  write_text(f / "3000.json.tmp", serialize_entry(make_entry("3000", 3)));
  write_text(f / "4000.json.del", serialize_entry(make_entry("4000", 4)));
  write_text(f / ".json", serialize_entry(make_entry("5000", 5)));
  write_text(f / "6000.json", "{\"id\":\"6000\",");
  write_text(f / "7000.json", R"({"id":"../7000","started_at":7,"duration_s":1.0,"status":"ok"})");
  fs::create_directory(f / "8000.json");

  std::vector<std::string> ids;
  for (const auto& e : list_history_entries(f)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2000", "1000-2", "1000-10", "1000-1", "1000", "500"}));

  EXPECT_TRUE(list_history_entries(dir / "missing").empty());
}

namespace {

std::vector<std::string> ids_of(const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// A long history as the program leaves it, with what else a folder can hold: records under ids of
// another form, records that cannot be read, several of each among the newest, and leftovers.
void fill_mixed_history(const fs::path& f, std::mt19937& rng) {
  // Plain writes: the store's own saves sync every file, which thousands of records cannot afford.
  const auto put = [&](const std::string& name, const std::string& text) { std::ofstream(f / name) << text; };
  std::int64_t ms = 1'700'000'000'000;
  for (int i = 0; i < 300; ++i) {
    ms += std::uniform_int_distribution<std::int64_t>(1, 2'500)(rng);
    std::string id = std::to_string(ms);
    const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
    if (kind == 0) id += "-" + std::to_string(std::uniform_int_distribution<int>(1, 12)(rng));
    if (kind == 1) id = "0" + id;  // leading zero: the same time, another id
    if (kind == 2) {
      // An id of another form, anywhere in time.
      id = "rec-" + std::to_string(i);
      const auto t = std::uniform_int_distribution<std::int64_t>(1'699'999'000, ms / 1000 + 5)(rng);
      put(id + ".json", serialize_entry(make_entry(id, t)));
    } else if (kind == 3) {
      put(id + ".json", "{\"id\":\"" + id + "\",");
    } else if (kind == 4) {
      put(id + ".json", serialize_entry(make_entry("9" + id, ms / 1000)));
    } else if (kind == 5) {
      fs::create_directory(f / (id + ".json"));
    } else if (kind == 6) {
      put(id + ".json.del", serialize_entry(make_entry(id, ms / 1000)));
    } else {
      put(id + ".json", serialize_entry(make_entry(id, ms / 1000)));
    }
  }
}

}  // namespace

TEST(HistoryStore, NewestEntriesAreTheHeadOfTheWholeList) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    TempDir dir;
    const fs::path f = dir.path();
    std::mt19937 rng(seed);
    fill_mixed_history(f, rng);
    const auto all = ids_of(list_history_entries(f));
    for (std::size_t limit : {0u, 1u, 7u, 200u, 1000u}) {
      const auto head = std::vector<std::string>(all.begin(), all.begin() + std::min(limit, all.size()));
      EXPECT_EQ(ids_of(list_newest_history_entries(f, limit)), head) << "seed " << seed << ", limit " << limit;
    }
  }
}

TEST(HistoryStore, NewestEntriesReadEverythingWhenARecordDisagreesWithItsId) {
  TempDir dir;
  const fs::path f = dir.path();
  for (int i = 0; i < 10; ++i) save_history_entry(f, make_entry(std::to_string(1'700'000'000'000 + i * 1000), 1'700'000'000 + i));
  // The newest id holds the oldest time, an old id the newest one.
  save_history_entry(f, make_entry("1700000100000", 5));
  save_history_entry(f, make_entry("1600000000000", 1'800'000'000));
  EXPECT_EQ(ids_of(list_newest_history_entries(f, 3)),
            (std::vector<std::string>{"1600000000000", "1700000009000", "1700000008000"}));
  EXPECT_TRUE(list_newest_history_entries(dir / "missing", 200).empty());
}

TEST(HistoryStore, SaveReplacesAtomicallyAndKeepsTheOldRecordOnFailure) {
  TempDir dir;
  const fs::path f = dir.path();
  Entry e = make_entry("1234", 1);
  e.status = EntryStatus::Recording;
  save_history_entry(f, e);
  e.status = EntryStatus::Ok;
  e.text = "hello";
  save_history_entry(f, e);
  EXPECT_EQ(load_history_entry(f, "1234"), e);
  EXPECT_EQ(mode_of(f / "1234.json"), 0600u);
  EXPECT_FALSE(fs::exists(f / "1234.json.tmp"));

  // The temporary name cannot be created: the save fails and the last good record stays whole.
  fs::create_directory(f / "1234.json.tmp");
  Entry changed = e;
  changed.text = "newer";
  save_history_entry(f, changed);
  EXPECT_EQ(read_file(f / "1234.json").value(), serialize_entry(e));
  fs::remove(f / "1234.json.tmp");

  // A temporary record left by a crash is overwritten by the next save.
  write_text(f / "1234.json.tmp", "{\"id\":\"12");
  save_history_entry(f, changed);
  EXPECT_EQ(load_history_entry(f, "1234"), changed);
  EXPECT_FALSE(fs::exists(f / "1234.json.tmp"));

  EXPECT_FALSE(load_history_entry(f, "999").has_value());
}

TEST(HistoryStore, DeleteRemovesOnlyThatEntrysFiles) {
  TempDir dir;
  const fs::path f = dir.path();
  for (const char* name : {"12.json", "12.wav", "12.json.del", "12.wav.del", "123.json", "123.wav", "12-1.json"})
    write_text(f / name, "x");
  delete_entry_files(f, "12");
  EXPECT_EQ(names_in(f), (std::set<std::string>{"123.json", "123.wav", "12-1.json"}));
  delete_entry_files(f, "12");  // nothing left to remove: still fine
}

// A save that comes long after the entry was read (recognising it again) writes only over a record
// that is still there: never one that was deleted, or soft-deleted and perhaps undone later.
TEST(HistoryStore, ALateSaveNeedsTheRecordStillThere) {
  TempDir dir;
  const fs::path f = dir.path();
  const Entry old_record = make_entry("100", 10, EntryStatus::Interrupted);
  Entry late = old_record;
  late.status = EntryStatus::Ok;
  late.text = "recognised again";

  save_history_entry(f, old_record);
  write_text(f / "100.wav", "RIFF");
  EXPECT_TRUE(save_history_entry_if_present(f, late));
  EXPECT_EQ(load_history_entry(f, "100"), late);

  ASSERT_TRUE(soft_delete_entry_files(f, "100"));
  EXPECT_EQ(names_in(f), (std::set<std::string>{"100.json.del", "100.wav.del"}));
  const std::string deleted_record = read_file(f / "100.json.del").value();
  EXPECT_FALSE(save_history_entry_if_present(f, old_record));
  EXPECT_EQ(names_in(f), (std::set<std::string>{"100.json.del", "100.wav.del"}));
  EXPECT_EQ(read_file(f / "100.json.del").value(), deleted_record);
  EXPECT_FALSE(soft_delete_entry_files(f, "100")) << "no record left to set aside";

  delete_entry_files(f, "100");
  EXPECT_FALSE(save_history_entry_if_present(f, late));
  EXPECT_TRUE(names_in(f).empty());
  EXPECT_FALSE(save_history_entry_if_present(f, make_entry("../100", 10)));
  EXPECT_FALSE(soft_delete_entry_files(f, "../100"));
}

// The final save of a dictation fails (here the temporary record cannot be made, as on a full disk):
// the record on disk still says "recording". What the page lists and loads is the final entry; it
// is written over the old record with the next record written, unless the entry went meanwhile, and
// a newer save of the entry (recognising it again) wins over it.
TEST(HistoryStore, AFinalSaveThatFailsIsShownAndWrittenAtTheNextSave) {
  const std::string id = "1700000000123";
  const Entry final_entry{id, 1'700'000'000, 1.0, EntryStatus::Ok, "the dictated text", std::nullopt};
  const Entry again{id, 1'700'000'000, 1.0, EntryStatus::Ok, "recognised again", std::nullopt};
  struct Case {
    const char* name;
    std::function<void(const fs::path& f)> meanwhile;
    std::optional<Entry> on_disk;  // the record after the next save of another entry; none: no files of the entry
  };
  const auto block = [&](const fs::path& f) { fs::create_directory(f / (id + ".json.tmp")); };
  const auto unblock = [&](const fs::path& f) { fs::remove(f / (id + ".json.tmp")); };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, final_entry},
      {"deleted", [&](const fs::path& f) { delete_entry_files(f, id); }, std::nullopt},
      {"soft-deleted and purged",
       [&](const fs::path& f) {
         ASSERT_TRUE(soft_delete_entry_files(f, id));
         purge_deleted_entries(f, id);
       },
       std::nullopt},
      {"soft-deleted and undone",
       [&](const fs::path& f) {
         ASSERT_TRUE(soft_delete_entry_files(f, id));
         save_history_entry(f, make_entry("1600000000000", 1'600'000'000));
         write_kept_history_entries(f);
         EXPECT_EQ(names_in(f), (std::set<std::string>{id + ".json.del", id + ".wav.del", "1600000000000.json"}))
             << "nothing is written while the entry is set aside";
         EXPECT_EQ(list_history_entries(f).size(), 1u);
         ASSERT_TRUE(restore_soft_deleted_entry_files(f, id));
         EXPECT_TRUE(fs::exists(f / (id + ".wav")));
         EXPECT_EQ(load_history_entry(f, id), final_entry);
       },
       final_entry},
      {"recognised again", [&](const fs::path& f) { EXPECT_TRUE(save_history_entry_if_present(f, again)); }, again},
      {"recognised again, not saved either",
       [&](const fs::path& f) {
         block(f);
         EXPECT_TRUE(save_history_entry_if_present(f, again));
         EXPECT_EQ(load_history_entry(f, id), again);
         unblock(f);
       },
       again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path f = dir.path();
    ManualClock clock(kStart);
    auto files = create_recording_files(f, clock);
    ASSERT_TRUE(files.has_value());
    close_wav_writer(files->wav);
    const std::string started = read_file(f / (id + ".json")).value();

    block(f);
    save_history_entry(f, final_entry);
    EXPECT_TRUE(log_has("talvex: history: " + id + " not saved, kept to write later: cannot create " +
                        (f / (id + ".json.tmp")).string() + ": Is a directory"));
    EXPECT_EQ(read_file(f / (id + ".json")).value(), started) << "the old record stays whole";
    EXPECT_EQ(list_history_entries(f), std::vector<Entry>{final_entry});
    EXPECT_EQ(list_newest_history_entries(f, 200), std::vector<Entry>{final_entry});
    EXPECT_EQ(load_history_entry(f, id), final_entry);
    unblock(f);

    c.meanwhile(f);
    save_history_entry(f, make_entry("1500000000000", 1'500'000'000));
    if (c.on_disk) {
      EXPECT_EQ(read_file(f / (id + ".json")).value(), serialize_entry(*c.on_disk));
      EXPECT_EQ(list_history_entries(f).front(), *c.on_disk);
      EXPECT_TRUE(fs::exists(f / (id + ".wav")));
    } else {
      for (const auto& name : names_in(f)) EXPECT_FALSE(name.starts_with(id)) << name;
      EXPECT_EQ(load_history_entry(f, id), std::nullopt);
    }
    // Nothing is left to write: a later save of the entry's own is what stays.
    write_kept_history_entries(f);
    if (c.on_disk) {
      EXPECT_EQ(read_file(f / (id + ".json")).value(), serialize_entry(*c.on_disk));
    }
  }
}

// Soft-deleting and undoing an entry while its kept record is being written, as the page's delete
// and undo race the end of a dictation: the kept record either waits for the undo or is written,
// and is never taken for gone in between.
TEST(HistoryStore, AnUndoRacingTheKeptRecordsNeverLosesOne) {
  TempDir dir;
  const fs::path f = dir.path();
  const std::string id = "1700000000123";
  Entry record = make_entry(id, 1'700'000'000, EntryStatus::Recording);
  save_history_entry(f, record);
  write_text(f / (id + ".wav"), "RIFF");
  constexpr int kRounds = 2000;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    Entry kept = record;
    kept.status = EntryStatus::Ok;
    kept.text = "round " + std::to_string(round);
    fs::create_directory(f / (id + ".json.tmp"));
    save_history_entry(f, kept);
    fs::remove(f / (id + ".json.tmp"));
    ASSERT_EQ(load_history_entry(f, id), kept);

    std::atomic<int> ready{0};
    std::atomic<bool> undone{false};
    std::thread page([&] {
      ++ready;
      while (ready < 2) {
      }
      EXPECT_TRUE(soft_delete_entry_files(f, id));
      EXPECT_TRUE(restore_soft_deleted_entry_files(f, id));
      undone = true;
    });
    ++ready;
    while (ready < 2) {
    }
    do write_kept_history_entries(f);
    while (!undone);
    page.join();

    write_kept_history_entries(f);
    if (read_file(f / (id + ".json")).value() != serialize_entry(kept)) ++lost;
    record = kept;
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(names_in(f), (std::set<std::string>{id + ".json", id + ".wav"}));
}

namespace {

// The system call a thread of this process is blocked in; -1 when it runs or cannot be told.
long blocking_syscall(pid_t tid) {
  auto text = read_file(fs::path("/proc/self/task") / std::to_string(tid) / "syscall");
  if (!text) return -1;
  char* end = nullptr;
  const long nr = std::strtol(text->c_str(), &end, 10);
  return end == text->c_str() ? -1 : nr;
}

// A save of the entry whose temporary record is a FIFO, on a thread of its own: its open waits for a
// reader, as a disk that hangs would.
class SaveHungOnItsDisk {
 public:
  SaveHungOnItsDisk(const fs::path& folder, const Entry& entry) : fifo_(folder / (entry.id + ".json.tmp")) {
    made_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
    EXPECT_TRUE(made_) << std::strerror(errno);
    saver_ = std::thread([this, folder, entry] {
      saver_tid_ = ::gettid();
      save_history_entry(folder, entry);
    });
  }
  ~SaveHungOnItsDisk() { release(); }
  SaveHungOnItsDisk(const SaveHungOnItsDisk&) = delete;
  SaveHungOnItsDisk& operator=(const SaveHungOnItsDisk&) = delete;

  // Once the save waits in the open of its temporary record.
  bool hangs() {
    return made_ &&
           test::wait_until([&] { return saver_tid_ != 0 && blocking_syscall(saver_tid_) == SYS_openat; }, 60s);
  }
  // A reader lets the open go on; a FIFO takes no flush, so the save then fails. Returns once it has.
  void release() {
    if (!saver_.joinable()) return;
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    saver_.join();
    if (reader >= 0) ::close(reader);
  }
  const fs::path& fifo() const { return fifo_; }

 private:
  fs::path fifo_;
  bool made_ = false;
  std::atomic<pid_t> saver_tid_{0};
  std::thread saver_;
};

}  // namespace

// A save whose temporary record cannot be opened yet (a FIFO in its place waits for a reader, as a
// disk that hangs would): the lists and loads of the page answer all the same, kept records
// included, and the save then ends as a failure that is kept.
TEST(HistoryStore, ListsAndLoadsDoNotWaitForASaveOnItsDisk) {
  TempDir dir;
  const fs::path f = dir.path();
  const Entry older = make_entry("1500000000000", 1'500'000'000);
  const Entry stuck_old = make_entry("1600000000000", 1'600'000'000, EntryStatus::Recording);
  Entry stuck_new = stuck_old;
  stuck_new.status = EntryStatus::Ok;
  save_history_entry(f, older);
  save_history_entry(f, stuck_old);
  // A kept record too, which the lists show in place of the one on disk.
  Entry kept = older;
  kept.text = "kept";
  fs::create_directory(f / (older.id + ".json.tmp"));
  save_history_entry(f, kept);

  SaveHungOnItsDisk save(f, stuck_new);
  ASSERT_TRUE(save.hangs()) << "the save opens its temporary record";

  auto reads = std::async(std::launch::async, [&] {
    EXPECT_EQ(list_history_entries(f), (std::vector<Entry>{stuck_old, kept}));
    EXPECT_EQ(list_newest_history_entries(f, 200), (std::vector<Entry>{stuck_old, kept}));
    EXPECT_EQ(load_history_entry(f, older.id), kept);
    EXPECT_EQ(load_history_entry(f, stuck_old.id), stuck_old);
  });
  const bool answered = reads.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the page waited for the save";

  // Let go, the save fails and is kept.
  save.release();
  reads.wait();
  EXPECT_TRUE(log_has("talvex: history: " + stuck_new.id + " not saved, kept to write later: cannot write " +
                      save.fifo().string() + ": " + std::strerror(EINVAL)));
  EXPECT_EQ(load_history_entry(f, stuck_new.id), stuck_new);
  fs::remove(f / (older.id + ".json.tmp"));
  write_kept_history_entries(f);
  EXPECT_EQ(read_file(f / (stuck_new.id + ".json")).value(), serialize_entry(stuck_new));
  EXPECT_EQ(read_file(f / (older.id + ".json")).value(), serialize_entry(kept));
}

// Five kept records whose writes each fail once more (a FIFO with a reader in place of each
// temporary record takes the record but no flush) and then succeed: each later save tries one of
// them, and the one that failed waits behind the others; once the disk takes them, one save writes
// them all.
TEST(HistoryStore, ASaveRetriesTheKeptRecordsUntilOneStillFails) {
  TempDir dir;
  const fs::path f = dir.path();
  std::vector<Entry> kept;
  for (int i = 0; i < 5; ++i) {
    Entry e = make_entry(std::to_string(1'600'000'000'000 + i), 1'600'000'000 + i, EntryStatus::Recording);
    save_history_entry(f, e);
    e.status = EntryStatus::Ok;
    e.text = "kept " + std::to_string(i);
    fs::create_directory(f / (e.id + ".json.tmp"));
    save_history_entry(f, e);
    kept.push_back(e);
  }
  std::vector<int> readers;
  for (const Entry& e : kept) {
    const fs::path tmp = f / (e.id + ".json.tmp");
    fs::remove(tmp);
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    readers.push_back(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(readers.back(), 0);
  }
  // Which kept records a write was tried for since the last look.
  const auto tried = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      char buf[4096];
      if (::read(readers[i], buf, sizeof buf) > 0) out.push_back(i);
    }
    return out;
  };

  std::set<std::size_t> tried_once;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    const Entry other = make_entry(std::to_string(1'700'000'000'000 + i), 1'700'000'000);
    save_history_entry(f, other);
    const auto now_tried = tried();
    ASSERT_EQ(now_tried.size(), 1u);
    EXPECT_TRUE(tried_once.insert(now_tried[0]).second) << "tried again before the others: " << now_tried[0];
    EXPECT_EQ(read_file(f / (other.id + ".json")).value(), serialize_entry(other)) << "the save itself is written";
  }
  for (const Entry& e : kept) EXPECT_EQ(load_history_entry(f, e.id), e) << "still kept";

  save_history_entry(f, make_entry("1800000000000", 1'800'000'000));
  EXPECT_TRUE(tried().empty()) << "the temporary records are files again";
  for (const Entry& e : kept) {
    EXPECT_EQ(read_file(f / (e.id + ".json")).value(), serialize_entry(e));
    EXPECT_TRUE(log_has("talvex: history: " + e.id + " written at last"));
  }
  for (int r : readers) ::close(r);
}

// A disk that stays full keeps at most 64 records in memory, dropping the one kept longest; the exit
// tries every one left, writes those it can and names each it cannot.
TEST(HistoryStore, KeptRecordsAreCappedAndTheExitTriesEachOfThem) {
  TempDir dir;
  const fs::path f = dir.path();
  std::vector<Entry> kept;
  for (std::size_t i = 0; i <= kMaxKeptHistoryRecords; ++i) {
    Entry e = make_entry(std::to_string(1'600'000'000'000 + i), 1'600'000'000 + static_cast<std::int64_t>(i),
                         EntryStatus::Recording);
    save_history_entry(f, e);
    e.status = EntryStatus::Ok;
    e.text = "kept " + std::to_string(i);
    fs::create_directory(f / (e.id + ".json.tmp"));
    save_history_entry(f, e);
    kept.push_back(e);
  }
  EXPECT_TRUE(log_has("talvex: history: " + kept[0].id + " dropped, more than 64 records kept to write later"));
  EXPECT_FALSE(log_has("talvex: history: " + kept[1].id + " dropped, more than 64 records kept to write later"));
  EXPECT_EQ(load_history_entry(f, kept[0].id)->status, EntryStatus::Recording) << "the record on disk again";
  EXPECT_EQ(load_history_entry(f, kept[1].id), kept[1]);

  // Two still cannot be written; one is set aside by a delete that the exit makes final.
  const std::set<std::size_t> failing = {5, 40};
  const std::size_t set_aside = 20;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (!failing.contains(i)) fs::remove(f / (kept[i].id + ".json.tmp"));
  ASSERT_TRUE(soft_delete_entry_files(f, kept[set_aside].id));
  write_kept_history_entries_at_exit(f);

  for (std::size_t i = 1; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path record = f / (kept[i].id + ".json");
    if (failing.contains(i)) {
      EXPECT_TRUE(log_has("talvex: history: " + kept[i].id + " not written at exit: cannot create " +
                          (f / (kept[i].id + ".json.tmp")).string() + ": Is a directory"));
      EXPECT_NE(read_file(record).value(), serialize_entry(kept[i]));
    } else if (i == set_aside) {
      EXPECT_FALSE(fs::exists(record));
      EXPECT_FALSE(log_has("talvex: history: " + kept[i].id + " not written at exit"));
    } else {
      EXPECT_EQ(read_file(record).value(), serialize_entry(kept[i]));
    }
  }
}

// A save of an entry with a kept record hangs on its disk past the exit's wait for dictations (a
// FIFO in place of its temporary record waits for a reader, as a hung disk would). The exit waits
// for it only a while: it names that record as not written, still writes the kept records after
// it, and goes on. The save, let go after the exit, then fails as a save after the exit does, and
// neither the record on disk nor the newest save is lost.
TEST(HistoryStore, TheExitDoesNotWaitForASaveThatHangs) {
  TempDir dir;
  const fs::path f = dir.path();
  const Entry stuck_old = make_entry("1650000000000", 1'650'000'000, EntryStatus::Recording);
  Entry stuck_kept = stuck_old;
  stuck_kept.status = EntryStatus::Ok;
  stuck_kept.text = "kept";
  Entry stuck_new = stuck_kept;
  stuck_new.text = "recognised again";
  const Entry other_old = make_entry("1750000000000", 1'750'000'000, EntryStatus::Recording);
  Entry other_kept = other_old;
  other_kept.status = EntryStatus::Ok;
  other_kept.text = "kept too";
  save_history_entry(f, stuck_old);
  save_history_entry(f, other_old);
  // Two kept records: the hanging save's entry first, so that the exit meets it before the other.
  for (const Entry& e : {stuck_kept, other_kept}) {
    fs::create_directory(f / (e.id + ".json.tmp"));
    save_history_entry(f, e);
  }
  fs::remove(f / (stuck_kept.id + ".json.tmp"));
  SaveHungOnItsDisk save(f, stuck_new);
  ASSERT_TRUE(save.hangs()) << "the save opens its temporary record";
  // Its round of the kept records is over: the other one can be written now.
  fs::remove(f / (other_kept.id + ".json.tmp"));

  auto exiting = std::async(std::launch::async, [&] { write_kept_history_entries_at_exit(f); });
  const bool ended = exiting.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the exit waited for the save on its disk";
  EXPECT_TRUE(log_has("talvex: history: " + stuck_kept.id + " not written at exit: a save of it is still under way"));
  EXPECT_EQ(read_file(f / (other_kept.id + ".json")).value(), serialize_entry(other_kept));
  EXPECT_TRUE(log_has("talvex: history: " + other_kept.id + " written at last"));

  // Let go, the save fails, past the exit.
  save.release();
  exiting.wait();
  EXPECT_TRUE(log_has("talvex: history: " + stuck_new.id + " not written at exit: cannot write " +
                      save.fifo().string() + ": " + std::strerror(EINVAL)));
  EXPECT_EQ(read_file(f / (stuck_old.id + ".json")).value(), serialize_entry(stuck_old))
      << "the old record stays whole";
  EXPECT_EQ(load_history_entry(f, stuck_new.id), stuck_new) << "the newest save is what is shown";
  EXPECT_EQ(names_in(f), (std::set<std::string>{stuck_old.id + ".json", other_old.id + ".json"}));
}

// A disk already full when a dictation starts: nothing is left of the failed start, neither when
// not even the header fits nor when the header fits but the record does not.
TEST(HistoryStore, AStartOnAFullDiskLeavesNoFile) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{4096}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    TempDir dir;
    const fs::path folder = dir / "recordings";
    fs::create_directories(folder);
    const bool mounted = test::run_on_small_disk(folder, 64 * 1024, [&] {
      ASSERT_GT(test::fill_disk_with(folder / "filler"), 0u);
      if (room > 0) fs::resize_file(folder / "filler", fs::file_size(folder / "filler") - room);
      ManualClock clock(kStart);
      const std::size_t fds = open_descriptors();
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = create_recording_files(folder, clock);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().full().find(std::strerror(ENOSPC)), std::string::npos) << r.error().full();
      }
      EXPECT_EQ(names_in(folder), std::set<std::string>{"filler"});
      EXPECT_EQ(open_descriptors(), fds);
    });
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  }
}

TEST(HistoryStore, RefusedIdsTouchNothing) {
  TempDir dir;
  const fs::path f = dir / "recordings";
  fs::create_directory(f);
  fs::create_directory(dir / "a");
  // What each refused id would reach if it were used as a name.
  for (const char* name : {"x.json", "x.wav", "a/b.json", "a/b.wav", "recordings/.json", "recordings/.wav"})
    write_text(dir / name, serialize_entry(make_entry("1", 1)));
  write_text(f / (std::string(41, '1') + ".json"), serialize_entry(make_entry(std::string(41, '1'), 1)));
  write_text(f / (std::string(41, '1') + ".wav"), "RIFF");
  const auto before_outside = names_in(dir.path());
  const auto before_inside = names_in(f);

  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "", std::string(41, '1'), "..", "a.b"}) {
    SCOPED_TRACE("id \"" + id + "\"");
    EXPECT_FALSE(load_history_entry(f, id).has_value());
    auto audio = load_entry_audio(f, id);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error().full(), "bad id");
    delete_entry_files(f, id);
    save_history_entry(f, Entry{id, 1, 1.0, EntryStatus::Ok, std::nullopt, std::nullopt});
  }
  EXPECT_EQ(names_in(dir.path()), before_outside);
  EXPECT_EQ(names_in(f), before_inside);
  EXPECT_TRUE(fs::exists(dir / "a" / "b.json"));
}

TEST(HistoryStore, LoadsARecordingAs16kMono) {
  TempDir dir;
  ManualClock clock(kStart);
  auto r = create_recording_files(dir.path(), clock);
  ASSERT_TRUE(r.has_value());
  append_wav_samples(r->wav, std::vector<float>{0.5f, -0.25f, 0.0f, 1.0f});
  close_wav_writer(r->wav);
  ASSERT_TRUE(finalize_wav(dir / (r->entry.id + ".wav")).has_value());

  auto samples = load_entry_audio(dir.path(), r->entry.id);
  ASSERT_TRUE(samples.has_value()) << samples.error().full();
  ASSERT_EQ(samples->size(), 4u);
  EXPECT_NEAR((*samples)[0], 0.5f, 1e-4);
  EXPECT_NEAR((*samples)[1], -0.25f, 1e-4);
  EXPECT_NEAR((*samples)[3], 1.0f, 1e-4);
  EXPECT_FALSE(load_entry_audio(dir.path(), "424242").has_value()) << "no such recording";
}

TEST(HistoryStore, PurgeRemovesSoftDeletedFilesOfOneIdOrAll) {
  TempDir dir;
  const fs::path f = dir.path();
  auto make = [&] {
    for (const char* name : {"1.json.del", "1.wav.del", "2.json.del", "2.wav.del", "3.json", "3.wav", "other.del",
                             "12.json.del"})
      write_text(f / name, "x");
  };
  make();
  purge_deleted_entries(f, "1");
  EXPECT_EQ(names_in(f),
            (std::set<std::string>{"2.json.del", "2.wav.del", "3.json", "3.wav", "other.del", "12.json.del"}));
  purge_deleted_entries(f);
  EXPECT_EQ(names_in(f), (std::set<std::string>{"3.json", "3.wav"}));
  purge_deleted_entries(dir / "missing");
}

TEST(HistoryStore, RecoveryCompletesCutOffRecordingsAndDropsEmptyOnes) {
  TempDir dir;
  const fs::path f = dir.path();
  // Cut off with 3 s of audio on disk and a header still saying 0 bytes.
  Entry cut{"1700000000000", 1700000000, 0.0, EntryStatus::Recording, "partial", std::nullopt};
  save_history_entry(f, cut);
  write_unfinished_wav(f / "1700000000000.wav", 48'000);
  // Older, cut off with one sample and a torn odd byte.
  Entry older{"1600000000000", 1600000000, 0.0, EntryStatus::Recording, std::nullopt, std::nullopt};
  save_history_entry(f, older);
  write_unfinished_wav(f / "1600000000000.wav", 1);
  { std::string b = read_file(f / "1600000000000.wav").value() + "z"; write_text(f / "1600000000000.wav", b); }
  // Nothing recorded, and a recording that is gone.
  save_history_entry(f, Entry{"1700000001000", 1700000001, 0.0, EntryStatus::Recording, std::nullopt, std::nullopt});
  write_unfinished_wav(f / "1700000001000.wav", 0);
  save_history_entry(f, Entry{"1700000002000", 1700000002, 0.0, EntryStatus::Recording, std::nullopt, std::nullopt});
  // Finished dictations and a deletion nobody purged.
  save_history_entry(f, make_entry("1500000000000", 1500000000));
  write_text(f / "1500000000000.wav", "finished");
  write_text(f / "1400000000000.json.del", "x");
  write_text(f / "1400000000000.wav.del", "x");

  auto recovered = recover_interrupted_entries(f);
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].id, "1700000000000") << "newest first";
  EXPECT_EQ(recovered[0].status, EntryStatus::Interrupted);
  EXPECT_EQ(recovered[0].duration_s, 3.0);
  EXPECT_EQ(recovered[0].text, "partial") << "text is kept";
  EXPECT_EQ(recovered[1].id, "1600000000000");
  EXPECT_EQ(recovered[1].duration_s, 1.0 / 16000.0);
  EXPECT_EQ(load_history_entry(f, "1700000000000"), recovered[0]);
  EXPECT_TRUE(log_has("talvex: history: 2 interrupted dictation(s) found"));

  EXPECT_EQ(names_in(f), (std::set<std::string>{"1700000000000.json", "1700000000000.wav", "1600000000000.json",
                                                 "1600000000000.wav", "1500000000000.json", "1500000000000.wav"}));
  EXPECT_EQ(read_file(f / "1500000000000.wav").value(), "finished") << "finished recordings are not touched";

  auto soxi = talvex::test::run_process({"soxi", "-D", (f / "1700000000000.wav").string()});
  EXPECT_EQ(soxi.exit_code, 0) << soxi.err;
  EXPECT_EQ(soxi.out, "3.000000\n");

  EXPECT_TRUE(recover_interrupted_entries(f).empty()) << "a second start finds nothing to recover";
}

// A record counts only under its own name. A copy of a record in the folder (a file manager's
// "(copy)", a record renamed by hand) names an entry it is not: listing it showed that entry twice,
// and recovery finished or deleted the real entry through it.
TEST(HistoryStore, RecordsUnderAnotherNameAreNeverActedOn) {
  TempDir dir;
  const fs::path f = dir.path();
  // The real entry, cut off while recording, and a copy of its record made at that moment.
  const Entry cut{"1700000000500", 1700000000, 0.0, EntryStatus::Recording, "said so far", std::nullopt};
  save_history_entry(f, cut);
  write_unfinished_wav(f / "1700000000500.wav", 16'000);
  const std::string copy_text = read_file(f / "1700000000500.json").value();
  write_text(f / "1700000000500 (copy).json", copy_text);
  // A record renamed to another valid id: it still names the first one.
  write_text(f / "1700000000600.json", serialize_entry(Entry{"1700000000500", 1700000000, 2.0, EntryStatus::Ok,
                                                             "another text", std::nullopt}));
  // A copy of a record whose own entry is gone: recovery would have deleted files by its id.
  write_text(f / "1600000000000 (2).json", serialize_entry(Entry{"1600000000000", 1600000000, 0.0,
                                                                 EntryStatus::Recording, std::nullopt, std::nullopt}));
  write_text(f / "1600000000000.wav", "not this one's");

  auto listed = list_history_entries(f);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], cut);
  EXPECT_EQ(load_history_entry(f, "1700000000600"), std::nullopt);

  auto recovered = recover_interrupted_entries(f);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].id, "1700000000500");
  EXPECT_EQ(recovered[0].text, "said so far");
  EXPECT_EQ(recovered[0].duration_s, 1.0);
  EXPECT_EQ(load_history_entry(f, "1700000000500"), recovered[0]);
  EXPECT_EQ(read_file(f / "1700000000500 (copy).json").value(), copy_text) << "the copy is left alone";
  EXPECT_EQ(read_file(f / "1600000000000.wav").value(), "not this one's");
  EXPECT_EQ(names_in(f), (std::set<std::string>{"1700000000500.json", "1700000000500.wav", "1700000000500 (copy).json",
                                                 "1700000000600.json", "1600000000000 (2).json", "1600000000000.wav"}));
}

TEST(HistoryStore, HistoryEventCarriesNull) {
  talvex::test::RecordingAppHandle app;
  emit_history_changed(app);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "history");
  EXPECT_EQ(events[0].payload, "null");
}

TEST(HistoryStore, FolderFollowsTheDataFolder) {
  talvex::test::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(history_folder(), fs::path("/srv/data/lumen-quokkas/recordings"));
  talvex::test::ScopedEnv rel("XDG_DATA_HOME", "relative");
  talvex::test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(history_folder(), fs::path("/home/u/.local/share/lumen-quokkas/recordings"));
}
