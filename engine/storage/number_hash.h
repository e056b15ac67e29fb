#pragma once
// The hash of the caches that find records and blocks by number.

#include <cstddef>
#include <cstdint>

namespace korvel::storage {

//! Numbers in one group (a power of two) keep consecutive entries.
inline constexpr unsigned NumberGroupBits = 3;
//! The smallest table NumberHome serves.
inline constexpr std::size_t MinNumberTableSize = std::size_t{1} << NumberGroupBits;

//! The home entry of `number` in a table of 2^(64 - shift) entries (mask = size - 1).
//! Groups of consecutive numbers keep consecutive entries, so that a scan or a read-ahead
//! walks a few cache lines of the table instead of one line per number; the groups are spread
//! by Fibonacci hashing, so that runs of them do not pile up into one long probe sequence.
//! REQUIRES: the table has at least MinNumberTableSize entries.
inline std::size_t NumberHome(std::int32_t number, unsigned shift, std::size_t mask) {
  const std::uint64_t key = static_cast<std::uint32_t>(number);
  const std::uint64_t group = ((key >> NumberGroupBits) * 0x9E3779B97F4A7C15ull) >> (shift + NumberGroupBits);
  return static_cast<std::size_t>(group << NumberGroupBits | (key & ((1u << NumberGroupBits) - 1))) & mask;
}

}  // namespace korvel::storage
