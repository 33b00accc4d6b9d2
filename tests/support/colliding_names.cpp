#include "tests/support/colliding_names.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "core/runtime/utf8.h"

namespace talvex::test {
namespace {

// libstdc++'s hash of bytes on 64-bit targets, as it mixes a name of exactly one 8-byte block:
//   h = seed ^ (8 * kMul);  h = (h ^ mix(block)) * kMul;  result = shift(shift(h) * kMul)
// where mix(b) = shift(b * kMul) * kMul and shift(v) = v ^ (v >> 47). Both steps undo exactly:
// shift is its own inverse and kMul is odd.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse_of(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t shift(std::uint64_t v) { return v ^ (v >> 47); }

// The 8-byte block whose hash is `hash`.
std::uint64_t block_hashing_to(std::uint64_t hash) {
  const std::uint64_t h = shift(shift(hash) * kMulInverse) * kMulInverse;
  const std::uint64_t mixed = h ^ kSeed ^ (8 * kMul);
  return shift(mixed * kMulInverse) * kMulInverse;
}

}  // namespace

std::vector<std::string> names_colliding_in_std_hash(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t high = 0; names.size() < count && high <= 0xffffffff; ++high) {
    const std::uint64_t block = block_hashing_to(high << 32 | kCollidingLowBits);
    std::string name(8, '\0');
    std::memcpy(name.data(), &block, 8);
    if (!utf8_valid(name)) continue;
    if (static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)) != kCollidingLowBits) return {};
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace talvex::test
