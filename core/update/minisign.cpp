/*
 * Turns key and signature text into fixed-size structs, then checks those structs against bytes in
 * memory or an open file. Both parsers undo an outer base64 layer if there is one, split the text
 * into lines, decode the base64 lines and cut them up at fixed offsets. Both verifiers run
 * check_envelope first and then hand either the raw content or its hash to check_message. Nothing
 * is kept between calls except the one-time libsodium start in sodium_ready.
 */
#include "core/update/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling. It returns 1 when already
// initialised, so only a negative value is a failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Succeeds only when the whole text decodes. Because an end pointer is passed, libsodium stops at
// the first foreign character without reporting an error, and the comparison with the end of the
// text is what refuses it. The buffer is a slight overestimate: 45 bytes for a 56-character key
// line, cut to the 42 decoded.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// Trailing blank lines are dropped so that a final newline does not change the line count the
// parsers test; a blank line in the middle stays and is counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Text that is itself base64 of a file holds no comment line; decode it once.
std::optional<std::string> unwrap_base64_file(std::string_view text) {
  auto bytes = base64_decode(trim_line(text));
  if (!bytes) return std::nullopt;
  std::string s(bytes->begin(), bytes->end());
  if (!s.starts_with(kUntrusted)) return std::nullopt;
  return s;
}

Error sig_error(std::string what) { return Error("signature verification failed: " + std::move(what)); }

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string unwrapped;
  // A bare key line is 56 characters, the base64 of 42 bytes, and must not be unwrapped as if it
  // were a whole file. Only a single line of another length is tried as a wrapped key file.
  if (!text.starts_with(kUntrusted) && text.find('\n') == std::string_view::npos && trim_line(text).size() != 56) {
    auto s = unwrap_base64_file(text);
    if (!s) return std::unexpected(Error("invalid signature public key"));
    unwrapped = std::move(*s);
    // From here text views unwrapped, which is declared outside the block so that the lines cut
    // from it stay valid.
    text = unwrapped;
  }
  auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected(Error("invalid signature public key"));
  }
  auto bytes = base64_decode(key_line);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below. The size must be tested first, as the copies read that far unchecked.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(Error("invalid signature public key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string unwrapped;
  if (!text.starts_with(kUntrusted)) {
    auto s = unwrap_base64_file(text);
    if (!s) return std::unexpected(sig_error("the signature is malformed"));
    unwrapped = std::move(*s);
    text = unwrapped;
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(sig_error("the signature is malformed"));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are the 2-byte mark, the 8-byte key id and the 64-byte signature; the global
  // signature has no mark or id.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(sig_error("the signature is malformed"));
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return std::unexpected(sig_error("unsupported signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

namespace {

// The key and the trusted comment, checked before any byte of the file is read.
Result<void> check_envelope(const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected(sig_error("the crypto library could not start"));
  if (sig.key_id != key.key_id)
    return std::unexpected(sig_error("the signature was made with key " + minisign_key_id_text(sig.key_id) +
                                     ", not with key " + minisign_key_id_text(key.key_id)));
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // which ties the comment to this one signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(sig_error("the trusted comment does not match its signature"));
  return {};
}

Result<void> check_message(const std::uint8_t* data, std::size_t size, const MinisignSignature& sig,
                           const MinisignPublicKey& key) {
  if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
    return std::unexpected(sig_error("the package does not match its signature"));
  return {};
}

}  // namespace

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                             const MinisignPublicKey& key) {
  if (auto r = check_envelope(sig, key); !r) return r;
  if (!sig.prehashed) return check_message(data.data(), data.size(), sig, key);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_message(hash.data(), hash.size(), sig, key);
}

Result<void> verify_minisign_fd(int fd, const MinisignSignature& sig, const MinisignPublicKey& key) {
  if (auto r = check_envelope(sig, key); !r) return r;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error("cannot read the package", {std::strerror(errno)}));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (!sig.prehashed) {
    // The legacy form signs the whole file at once; a mapping keeps it out of the heap.
    if (size == 0) return check_message(nullptr, 0, sig, key);
    // mmap refuses a length of zero, which is why the empty file is handled before this.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(Error("cannot read the package", {std::strerror(errno)}));
    auto r = check_message(static_cast<const std::uint8_t*>(map), size, sig, key);
    ::munmap(map, size);
    return r;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    // A retry after EINTR reads the same offset again, and a short read only moves the next offset
    // by what arrived. The loop ends at the end of the file, not at the size fstat gave.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("cannot read the package", {std::strerror(errno)}));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_message(hash.data(), hash.size(), sig, key);
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored least significant byte first, so the loop runs backwards: bytes 01 00 00 00
  // 00 00 00 00 print as 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    out += kHex[id[static_cast<std::size_t>(i)] >> 4];
    out += kHex[id[static_cast<std::size_t>(i)] & 15];
  }
  return out;
}

}  // namespace talvex
