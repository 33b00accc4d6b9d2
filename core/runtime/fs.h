#pragma once
// Files and the user's folders.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/runtime/error.h"

namespace talvex {

namespace fs = std::filesystem;

// Writes data to a temporary sibling (tmp_path, or path + ".tmp") created with its final mode and
// opened without following links, flushes it to disk, then renames it over path: a crash leaves either
// the old file or the new one. The temporary file is removed when anything fails.
Result<void> atomic_replace(const fs::path& path, std::string_view data, mode_t mode = 0644,
                            std::optional<fs::path> tmp_path = std::nullopt);
// atomic_replace in its two halves, for a caller that orders the rename under a lock of its own but
// must not hold that lock through the flush: the temporary file written with its final mode and
// flushed (removed when anything fails), then renamed over path (removed when that fails).
Result<void> write_flushed_file(const fs::path& tmp, std::string_view data, mode_t mode);
Result<void> rename_flushed_file(const fs::path& tmp, const fs::path& path);

// Every file the program reads goes through these two. The file must be a regular file: a FIFO, a
// device or a folder in its place is refused, opened without blocking on it. It must also be at most
// max_bytes long, a cap set per kind of file far above what the program itself writes: a larger one
// counts as unreadable, so a broken or hostile file can neither hang a reader nor fill the memory.
inline constexpr std::size_t kDefaultReadCap = std::size_t{16} << 20;
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes = kDefaultReadCap, bool follow_links = true);
// Writes data into the named file itself (created with mode when absent, else truncated, following
// links), for a file that belongs to someone else: no temporary file beside it, so it works in a
// folder the program may not write, and whatever the name leads to stays in place.
Result<void> write_file_in_place(const fs::path& path, std::string_view data, mode_t mode = 0644);
// For readers that stream the file themselves: an open descriptor (close-on-exec, blocking reads)
// positioned at its start. The caller closes it. Without follow_links, a link in place of the file
// is refused.
Result<int> open_regular_file(const fs::path& path, std::uint64_t max_bytes, bool follow_links = true);
// Creates the folder and its missing parents; mode applies to the folders created here.
Result<void> create_dirs(const fs::path& path, mode_t mode = 0777);

// HOME when set and not empty, else the home folder of the user's account entry; none when neither.
std::optional<std::string> home_dir();
// TMPDIR when set (and not empty), else "/tmp".
std::string temp_dir();
// XDG_CONFIG_HOME when absolute, else home/.config, else the private temporary folder.
fs::path user_config_dir();
// XDG_DATA_HOME when absolute, else home/.local/share, else the private temporary folder.
fs::path user_data_dir();

// Without a home folder, settings, history, models and reports live in one folder of this user under
// the shared temporary folder: temp/"lumen-quokkas-"uid. Others can create that name first, so it is
// used only when it is a real folder (not a link) owned by this user, made 0700. When the name is
// taken, a fresh private folder beside it serves this run (the same one on every call); when not
// even that can be made, a path under /dev/null, where nothing can be read or created.
fs::path private_temp_folder();
fs::path private_temp_folder_in(const std::string& temp, unsigned uid);
// The name the folder above has when nothing else holds it.
fs::path private_temp_folder_name(const std::string& temp, unsigned uid);
// A real folder (not a link) owned by the effective user; open permissions are tightened to 0700.
Result<void> check_private_folder(const fs::path& dir);

// Reads an environment variable; none when unset.
std::optional<std::string> env_var(const char* name);

// The kernel's link to a process's own executable, and what it appends to the file's name once
// that file is gone from the folder.
inline constexpr const char* kOwnImageLink = "/proc/self/exe";
inline constexpr std::string_view kDeletedFileMark = " (deleted)";

// The file a program's executable link (/proc/PID/exe) names. A package update renames the new
// program over the running one, and the link then reads "<path> (deleted)": the path names the new
// program, taken when it is an executable regular file. Empty when unknown, or when the file was
// removed and nothing executable took its place.
fs::path program_file_of(const fs::path& exe_link);
// The running program's file: program_file_of(kOwnImageLink).
fs::path running_program();
// The AppImage file a program runs from: appimage (APPIMAGE) names an absolute regular file and the
// running program lies inside the image's mount, appdir (APPDIR). An AppImage passes both variables
// on to every program it starts (a launcher, a terminal), so they alone say nothing about this copy.
std::optional<fs::path> running_appimage(const std::optional<std::string>& appimage,
                                         const std::optional<std::string>& appdir, const fs::path& running);
// The file that starts this program again: its AppImage when it runs from one (the mount goes away
// with the process), else its executable (running_program); empty when unknown.
fs::path own_program_file();

}  // namespace talvex
