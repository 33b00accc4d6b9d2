/*
 * Reads the version out of an rpm file by walking its binary layout, and decides whether a
 * package's version may be installed. rpm_package_version steps over the lead and the signature
 * header, then searches the main header's index for the version entry. The two check functions
 * work on text alone: one uses release version order against the offer and the running program,
 * the other Debian order against what is installed.
 */
#include "core/update/package_version.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/update/deb_version.h"
#include "core/update/release_version.h"

namespace talvex {
namespace {

constexpr std::size_t kLeadBytes = 96;
constexpr std::uint32_t kHeaderMagic = 0x8eade801;
constexpr std::uint32_t kTagVersion = 1001;
constexpr std::uint32_t kTypeString = 6;
// Real headers hold a few hundred entries and well under a few MiB of data; anything beyond that is
// not a package this program would install.
constexpr std::uint32_t kMaxEntries = 1 << 16;
constexpr std::uint32_t kMaxStoreBytes = 64u << 20;

// Rpm headers store numbers big-endian whatever the machine: bytes 00 00 03 E9 give 1001, the tag
// searched for below.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Loops because pread may return fewer bytes than asked. With n at zero it succeeds without
// reading, so an empty index or store is no error here.
Result<void> read_exact(int fd, void* buf, std::size_t n, off_t offset) {
  auto* out = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error("cannot read the package", {std::strerror(errno)}));
    if (got == 0) return fail("the rpm package ends inside its header");
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return {};
}

struct Header {
  std::vector<unsigned char> index;  // 16 bytes per entry
  std::vector<unsigned char> store;
  off_t end = 0;                     // offset just past the header
};

Result<Header> read_header(int fd, off_t at) {
  unsigned char intro[16];
  if (auto r = read_exact(fd, intro, sizeof intro, at); !r) return std::unexpected(r.error());
  if (be32(intro) != kHeaderMagic) return fail("the rpm package has no valid header");
  // Both sizes come from the file, so they are bounded before anything is allocated from them: at
  // most 1 MiB of index (65536 entries of 16 bytes) and 64 MiB of store.
  const std::uint32_t entries = be32(intro + 8), store = be32(intro + 12);
  if (entries > kMaxEntries || store > kMaxStoreBytes) return fail("the rpm package's header is too large");
  Header h;
  h.index.resize(std::size_t{entries} * 16);
  h.store.resize(store);
  at += sizeof intro;
  if (auto r = read_exact(fd, h.index.data(), h.index.size(), at); !r) return std::unexpected(r.error());
  at += static_cast<off_t>(h.index.size());
  if (auto r = read_exact(fd, h.store.data(), h.store.size(), at); !r) return std::unexpected(r.error());
  h.end = at + static_cast<off_t>(store);
  return h;
}

}  // namespace

Result<std::string> rpm_package_version(int fd) {
  std::array<unsigned char, kLeadBytes> lead{};
  if (auto r = read_exact(fd, lead.data(), lead.size(), 0); !r) return std::unexpected(r.error());
  if (lead[0] != 0xed || lead[1] != 0xab || lead[2] != 0xee || lead[3] != 0xdb)
    return fail("the file is not an rpm package");
  auto signature = read_header(fd, kLeadBytes);
  if (!signature) return std::unexpected(signature.error());
  // The signature header is padded to a multiple of 8 bytes; the main header follows.
  auto main = read_header(fd, (signature->end + 7) & ~off_t{7});
  if (!main) return std::unexpected(main.error());
  for (std::size_t i = 0; i < main->index.size(); i += 16) {
    const unsigned char* e = main->index.data() + i;
    if (be32(e) != kTagVersion) continue;
    // An entry holds its tag, type and store offset at bytes 0, 4 and 8. A wrong type or an offset
    // outside the store ends the search; no later entry is tried.
    const std::uint32_t offset = be32(e + 8);
    if (be32(e + 4) != kTypeString || offset >= main->store.size()) break;
    const auto* start = reinterpret_cast<const char*>(main->store.data()) + offset;
    // The search for the closing zero stops at the store's end, so text without one is refused
    // instead of read past the buffer.
    const auto* nul = static_cast<const char*>(std::memchr(start, 0, main->store.size() - offset));
    if (!nul) break;
    return std::string(start, nul);
  }
  return fail("the rpm package's header names no version");
}

Result<void> check_package_version(std::string_view package_version, std::string_view offered,
                                   std::string_view running) {
  const std::string pkg(package_version), off(offered), run(running);
  auto p = parse_release_version(package_version);
  auto o = parse_release_version(offered);
  // Parsed versions are compared, not their text, so v1.2.3 matches 1.2.3. Text that does not
  // parse is refused.
  if (!p || !o || compare_versions(*p, *o) != 0)
    return fail("the package holds version " + pkg + ", not the offered version " + off);
  auto r = parse_release_version(running);
  if (!r || compare_versions(*p, *r) <= 0)
    return fail("the package's version " + pkg + " is not newer than the running version " + run);
  return {};
}

Result<void> check_installed_version(std::string_view package_version, const std::optional<std::string>& installed) {
  if (!installed) return {};
  auto p = parse_deb_version(package_version);
  if (!p) return std::unexpected(p.error());
  auto i = parse_deb_version(*installed);
  if (!i) return std::unexpected(i.error());
  // An equal version is refused too, so the installed package is not installed over itself.
  if (compare_deb_versions(*p, *i) <= 0)
    return fail("the package's version " + std::string(package_version) + " is not newer than the installed version " +
                *installed);
  return {};
}

}  // namespace talvex
