#pragma once
// Little-endian fields and length-prefixed 8-bit strings, the building blocks of every header,
// descriptor, record, page and block the engine stores.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvel::storage {

template <typename T>
inline T LoadLE(const std::uint8_t* at) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, at, sizeof(T));  // the engine runs on little-endian hosts only
  return value;
}

template <typename T>
inline void StoreLE(std::uint8_t* at, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &value, sizeof(T));
}

//! A header change counter raised by one; it wraps from the largest value to the smallest,
//! since other programs only compare it for inequality.
inline std::int32_t NextChangeCount(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

static_assert(std::endian::native == std::endian::little, "table files are little-endian");

//! A length-prefixed string of an area of `areaSize` bytes (1 length byte + up to
//! areaSize - 1 characters); a length byte beyond the area is cut to it.
inline std::string LoadShortString(const std::uint8_t* at, std::size_t areaSize) {
  std::size_t length = at[0];
  if (length > areaSize - 1) length = areaSize - 1;
  return std::string(reinterpret_cast<const char*>(at + 1), length);
}

//! Stores `text` cut to areaSize - 1 characters; the rest of the area is left as it is.
inline void StoreShortString(std::uint8_t* at, std::size_t areaSize, std::string_view text) {
  std::size_t length = text.size() < areaSize - 1 ? text.size() : areaSize - 1;
  at[0] = static_cast<std::uint8_t>(length);
  std::memcpy(at + 1, text.data(), length);
}

}  // namespace korvel::storage
