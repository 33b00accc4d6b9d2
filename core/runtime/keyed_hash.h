#pragma once
// A hash for tables of texts that come from outside (member names of the JSON documents we read).
// It is keyed with random bytes chosen once per process, so no document made in advance can hold
// names that collide in such a table; a hash with a fixed, public seed can be inverted offline.
#include <cstdint>
#include <string_view>

namespace talvex {

// SipHash-2-4 of text under this process's key. Safe to call from any thread.
std::uint64_t keyed_hash(std::string_view text);

}  // namespace talvex
