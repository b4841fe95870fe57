// Combining hashes: the one mixing step the engine's own hash tables use to
// hash a key made of several parts (the identity cache's (type, hint) pairs,
// the store's record shapes).
#pragma once

#include <cstdint>

namespace tavelin {

// A hash of (seed, v): seed mixed with v by the golden-ratio constant and two
// shifts, so that the order of the parts matters. Cannot fail.
constexpr std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t v) noexcept {
  return seed ^ (v + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace tavelin
