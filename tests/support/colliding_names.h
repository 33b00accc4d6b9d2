#pragma once
// Member names made to collide in a table hashed with libstdc++'s std::hash<std::string_view>, whose
// seed is fixed: what someone can put in a document to make such a table walk all its names at every
// insert.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::test {

// The low 32 bits every name's std::hash shares: the slot in any table of up to 2^32 slots.
inline constexpr std::uint32_t kCollidingLowBits = 0x5eed5eed;

// count distinct names of 8 bytes, each valid UTF-8, whose std::hash<std::string_view> values all end
// in kCollidingLowBits. The hash of one 8-byte block inverts exactly, so each is computed from a
// chosen hash value; values whose name is not valid UTF-8 are passed over. Empty when this standard
// library's hash is not the one inverted here.
std::vector<std::string> names_colliding_in_std_hash(std::size_t count);

}  // namespace talvex::test
