/*
 * Decides whether model files are complete and intact, and remembers past checks in a small JSON
 * record. The quick answers compare sizes alone; verify_model hashes with file_sha256_hex, but can
 * skip a large file whose size and time still match the record. The record goes through
 * read_verified and write_verified, with VerifiedReader parsing it event by event. Both
 * verify_model and record_verified read the whole map, change it and write it back.
 */
#include "core/model/model_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/runtime/fs.h"
#include "core/runtime/json.h"

namespace talvex {
namespace fs = std::filesystem;

namespace {

// Must stay a multiple of kPageBytes, as aligned_alloc expects: 1,048,576 / 4,096 = 256.
constexpr std::size_t kHashBlock = 1024 * 1024;
constexpr std::size_t kPageBytes = 4096;

std::optional<u128> parse_u128(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128(0);
  for (char c : digits) {
    // Signs, dots and exponents end here, so a real fraction such as 1.5 is refused even though it
    // arrives by the same event as a huge integer.
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: v * 10 + d fits
    // exactly when v is at most (max - d) / 10.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Events of verified.json, read through the strict reader's limits: an object whose members are
// arrays of exactly two non-negative integers. Not a value: nlohmann hands integers above 64 bits to
// number_float with their text, which a built value would round, so only the events keep times up to
// the largest 128-bit value exact.
class VerifiedReader : public nlohmann::json_sax<Json> {
 public:
  VerifiedMap map;
  // Turns false at the first refused event and stays so; the map may then be half filled and must
  // not be used.
  bool ok = true;

  bool null() override { return bad(); }
  bool boolean(bool) override { return bad(); }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return bad();
    return number(static_cast<u128>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t& text) override {
    // Uses the digits as written; the floating-point argument has already lost the low ones.
    auto v = parse_u128(text);
    if (!v) return bad();
    return number(*v);
  }
  bool string(string_t&) override { return bad(); }
  bool binary(binary_t&) override { return bad(); }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return bad();
    depth_ = 1;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 1) return bad();
    depth_ = 2;
    count_ = 0;
    return true;
  }
  bool end_array() override {
    // Also refuses an empty array or a single number, which would otherwise store values left from
    // the entry before.
    if (count_ != 2) return bad();
    // The size has to fit 64 bits; only the time may use the full 128.
    if (values_[0] > ~std::uint64_t(0)) return bad();
    // A name that appears twice keeps its later entry.
    map[key_] = FileStamp{static_cast<std::uint64_t>(values_[0]), values_[1]};
    depth_ = 1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return bad(); }

 private:
  bool bad() {
    ok = false;
    return false;
  }
  bool number(u128 v) {
    // Refuses a number outside an array, and a third one inside it before it could be written past
    // the end of values_.
    if (depth_ != 2 || count_ >= 2) return bad();
    values_[count_++] = v;
    return true;
  }
  // 0 outside the object, 1 inside it, 2 inside a member's array. Each start event requires the
  // level just above, so deeper nesting is refused.
  int depth_ = 0;
  std::string key_;
  u128 values_[2] = {0, 0};
  int count_ = 0;
};

}  // namespace

// std::to_string has no 128-bit form. Digits come out lowest first: 120 is collected as "021" and
// then reversed.
std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Follows links, unlike regular_size in the downloader.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // 2 seconds and 5 nanoseconds give 2,000,000,005. A negative time is skipped, as the cast to
  // unsigned would make it enormous.
  if (st.st_mtim.tv_sec >= 0)
    s.mtime_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return s;
}

// Compares lengths only, so it is quick but says nothing about the content.
bool model_installed(const ModelSpec& spec, const fs::path& folder) {
  for (const auto& f : spec.files) {
    auto st = file_stamp(folder / f.name);
    if (!st || st->size != f.size) return false;
  }
  return true;
}

std::uint64_t bytes_present(const ModelSpec& spec, const fs::path& folder) {
  std::uint64_t sum = 0;
  for (const auto& f : spec.files) {
    if (auto st = file_stamp(folder / f.name); st && st->size == f.size) {
      sum += f.size;
    } else if (auto part = file_stamp(folder / (f.name + kPartSuffix))) {
      // Capped so that an oversized part cannot make up for another file. With sizes 100 and 50,
      // the first complete and the second with a part of 70, the sum is 150.
      sum += std::min(part->size, f.size);
    }
  }
  return sum;
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize.
  return static_cast<std::uint64_t>(st.f_frsize) * static_cast<std::uint64_t>(st.f_bavail);
}

Result<std::string> file_sha256_hex(const fs::path& path, bool no_follow) {
  // Any size (the sizes are checked against the table), but never a FIFO or a device.
  auto opened = open_regular_file(path, UINT64_MAX, !no_follow);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // The context and the buffer free themselves, but fd is a plain number: each return after this
  // point needs its own close.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("cannot start sha-256");
  }
  // Page-aligned: the kernel copies a block into a buffer that starts inside a page at about half
  // the speed, which made the whole hash slower than a fresh sha256 tool.
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::aligned_alloc(kPageBytes, kHashBlock)), &std::free);
  if (!buf) {
    ::close(fd);
    return fail("cannot start sha-256");
  }
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBlock);
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(Error("cannot read " + path.string(), {std::strerror(e)}));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f gives "3f". The letters are lower case, and callers compare
    // the text exactly with the expected digest.
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

std::optional<VerifiedMap> parse_verified_json(std::string_view text) {
  VerifiedReader reader;
  // A true result from read_json_events counts as failure. Either failure discards the whole map,
  // not just the bad entry.
  if (read_json_events(text, reader) || !reader.ok) return std::nullopt;
  return std::move(reader.map);
}

std::string verified_json_text(const VerifiedMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, stamp] : map) {
    if (!first) out += ',';
    first = false;
    // Goes through the JSON writer for its quotes and escapes. The numbers are added by hand
    // because a JSON value here cannot hold 128 bits; an entry looks like "a.bin":[10,25].
    out += dump_json(Json(name));
    out += ":[";
    out += std::to_string(stamp.size);
    out += ',';
    out += u128_to_string(stamp.mtime_ns);
    out += ']';
  }
  out += '}';
  return out;
}

VerifiedMap read_verified(const fs::path& folder) {
  // A few hundred bytes are written; the cap only keeps a broken file from being read whole.
  auto text = read_file(folder / kVerifiedFile, std::size_t{1} << 20);
  // A missing or broken record is the same as an empty one: it costs a new hash and is no error.
  if (!text) return {};
  return parse_verified_json(*text).value_or(VerifiedMap{});
}

// Failures are not reported. A record cut off halfway does not parse, so read_verified returns an
// empty map and the files are hashed again.
void write_verified(const fs::path& folder, const VerifiedMap& map) {
  const std::string text = verified_json_text(map);
  const fs::path path = folder / kVerifiedFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void record_verified(const fs::path& folder, const std::string& name) {
  VerifiedMap map = read_verified(folder);
  auto stamp = file_stamp(folder / name);
  if (!stamp) return;
  map[name] = *stamp;
  write_verified(folder, map);
}

// The result lists files that are missing or wrong; those with a wrong size or digest are also
// deleted. An error is returned only when a file cannot be hashed.
Result<std::vector<std::string>> verify_model(const ModelSpec& spec, const fs::path& folder, bool force) {
  VerifiedMap map = read_verified(folder);
  std::vector<std::string> bad;
  for (const auto& f : spec.files) {
    const fs::path path = folder / f.name;
    auto stamp = file_stamp(path);
    if (!stamp) {
      bad.push_back(f.name);
      map.erase(f.name);
      continue;
    }
    if (stamp->size != f.size) {
      bad.push_back(f.name);
      map.erase(f.name);
      ::unlink(path.c_str());
      continue;
    }
    // Files below kRehashSkipMin are hashed on each call, and force does the same for all.
    if (!force && stamp->size >= kRehashSkipMin) {
      auto it = map.find(f.name);
      if (it != map.end() && it->second == *stamp) continue;
    }
    auto digest = file_sha256_hex(path);
    // Leaves before write_verified, so the record on disk stays as it was.
    if (!digest) return std::unexpected(digest.error());
    if (*digest == f.sha256) {
      // The stamp was taken before hashing. If the file changes meanwhile, its new time differs
      // from the recorded one and the next call hashes it again.
      map[f.name] = *stamp;
    } else {
      bad.push_back(f.name);
      map.erase(f.name);
      ::unlink(path.c_str());
    }
  }
  write_verified(folder, map);
  return bad;
}

}  // namespace talvex
