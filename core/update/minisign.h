#pragma once
// Minisign signatures checked with libsodium: the prehashed form ("ED", BLAKE2b-512 of the file
// signed) and the legacy form ("Ed", the file itself signed), the key id of the signature matched
// against the key, and the global signature over the trusted comment. Every failure's text contains
// the word "signature", which the installer relies on to tell a bad package from a bad connection.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace talvex {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key file's text, the base64 of that text (how the application context keeps it), or
// the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Accepts the signature file's text or the base64 of that text (how release manifests carry it).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                             const MinisignPublicKey& key);
// Reads the open file from its start through pread, so the caller's offset is untouched; a prehashed
// signature streams the file, a legacy one maps it.
Result<void> verify_minisign_fd(int fd, const MinisignSignature& sig, const MinisignPublicKey& key);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace talvex
