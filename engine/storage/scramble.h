#pragma once
// Byte scrambling of encrypted tables. The password takes no part in it; the seeds are fixed
// and every reader and writer of table files must use these same values.

#include <cstddef>
#include <cstdint>

namespace korvel::storage {

struct TScrambleSeeds {
  std::uint8_t Seed1;
  std::uint8_t Seed2;
};

//! Descriptor area, record slots, index header and pages, blob header and blocks.
inline constexpr TScrambleSeeds DataSeeds{0xA7, 0x3C};
//! The characters of the data file header's Description and Password.
inline constexpr TScrambleSeeds HeaderSeeds{0x5E, 0xD1};

//! XORs each byte with the two running seeds (the first rising, the second falling by one per
//! byte). A run whose length is a multiple of 65536, 0 included, is left as it is. Applying it
//! twice restores the bytes.
void ScrambleBuffer(void* buffer, std::size_t length, std::uint8_t seed1, std::uint8_t seed2);
inline void ScrambleBuffer(void* buffer, std::size_t length, TScrambleSeeds seeds) {
  ScrambleBuffer(buffer, length, seeds.Seed1, seeds.Seed2);
}
inline void DescrambleBuffer(void* buffer, std::size_t length, TScrambleSeeds seeds) {
  ScrambleBuffer(buffer, length, seeds.Seed1, seeds.Seed2);
}

}  // namespace korvel::storage
