#include "core/runtime/keyed_hash.h"

#include <array>
#include <cstring>

#include <sodium.h>

#include "core/runtime/panic.h"

namespace talvex {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

// Made on first use; a function-local static is initialised exactly once even when several threads
// read their first documents at the same moment.
const Key& process_key() {
  static const Key key = [] {
    if (sodium_init() < 0) panic("libsodium cannot be initialised");
    Key k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

std::uint64_t keyed_hash(std::string_view text) {
  const Key& key = process_key();
  unsigned char out[crypto_shorthash_BYTES];
  static_assert(sizeof out == sizeof(std::uint64_t));
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace talvex
