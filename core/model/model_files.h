#pragma once
// What of the model is on disk, and whether it is the right model. Every file is hashed with
// SHA-256, except that a large file whose size and modification time match its entry in
// verified.json is trusted without reading it again: the encoder alone is most of a gigabyte.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/model_table.h"
#include "core/runtime/error.h"

namespace talvex {

using u128 = unsigned __int128;

// Files at least this large are spared re-hashing while their stamp is unchanged.
inline constexpr std::uint64_t kRehashSkipMin = 64ull * 1024 * 1024;
inline constexpr char kVerifiedFile[] = "verified.json";
inline constexpr char kPartSuffix[] = ".part";

struct FileStamp {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;  // 0 when unknown or before the epoch
  bool operator==(const FileStamp&) const = default;
};

// File name -> stamp it had when it matched its digest; ordered by name in byte order.
using VerifiedMap = std::map<std::string, FileStamp>;

// Every file of the model exists with exactly its size; nothing is hashed.
bool model_installed(const ModelSpec& spec, const std::filesystem::path& folder);
// Bytes of the model on disk: complete files, else their ".part" files up to the expected size.
std::uint64_t bytes_present(const ModelSpec& spec, const std::filesystem::path& folder);
// Bytes available to an unprivileged user on the folder's file system; none when it cannot be read.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// SHA-256 of the file as 64 lower-case hexadecimal digits, read in blocks of 1 MiB. no_follow refuses
// a symbolic link in place of the file.
Result<std::string> file_sha256_hex(const std::filesystem::path& path, bool no_follow = false);

// A missing, unreadable or malformed verified.json reads as an empty map.
VerifiedMap read_verified(const std::filesystem::path& folder);
// Rewrites verified.json in place, compactly; a failed write is ignored (at worst the large file is
// hashed again next time).
void write_verified(const std::filesystem::path& folder, const VerifiedMap& map);
// Records the current stamp of a file that has just passed its digest.
void record_verified(const std::filesystem::path& folder, const std::string& name);

// Checks every file of the model in order and returns the names of the bad ones; a file of the wrong
// size or digest is deleted so that a download fetches it again, a missing one is only reported.
// force hashes every file whatever verified.json says. A read error while hashing ends the check
// with that error and leaves verified.json as it was.
Result<std::vector<std::string>> verify_model(const ModelSpec& spec, const std::filesystem::path& folder, bool force);

// verified.json's text for a map, and the map of a text (none when malformed).
std::string verified_json_text(const VerifiedMap& map);
std::optional<VerifiedMap> parse_verified_json(std::string_view text);
std::string u128_to_string(u128 v);

}  // namespace talvex
