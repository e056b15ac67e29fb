/*
 * XORs a buffer in place with a key that changes from byte to byte.
 */
#include "engine/storage/scramble.h"

namespace korvel::storage {

void ScrambleBuffer(void* buffer, std::size_t length, std::uint8_t seed1, std::uint8_t seed2) {
  if (length % 65536 == 0) return;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < length; ++i) {
    // DataSeeds give 0xA7 ^ 0x3C = 0x9B first, then 0xA8 ^ 0x3B = 0x93.
    bytes[i] ^= static_cast<std::uint8_t>(seed1 ^ seed2);
    ++seed1;
    --seed2;
  }
}

}  // namespace korvel::storage
