#pragma once
// The 120-byte index descriptor: the same bytes in memory, in the index file header, in
// GetIndexDescriptor and in the index definitions given to table creation.
//
//   Offset  Size  Field
//   0       31    name: length byte + up to 30 characters (empty for the primary index)
//   31      2     key size (unsigned 16-bit): sum over the fields of (1 + field key size),
//                 plus 4 when not unique; at most 522
//   33      1     descending flag
//   34      1     case-insensitive flag
//   35      1     unique flag (always 1 for the primary index)
//   36      1     compression: 0 none, 1 duplicate bytes, 2 trailing zeros, 3 both
//   37      1     number of index fields, 0 to 16
//   38      16    per-field descending flags
//   54      32    field numbers: 16 unsigned 16-bit, 1-based, unused entries 0
//   86      4     root page (0 = the index is empty)
//   90      4     head of this index's free-page list (0 = none)
//   94      2     reserved, 0
//   96      4     auxiliary page: first page of a data-page chain owned by the index
//   100     2     reserved, 0
//   102     18    reserved, 0

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/values/byte_order.h"

namespace korvel::index {

inline constexpr std::size_t IndexDescriptorSize = 120;
inline constexpr std::size_t IdxNameOffset = 0;
inline constexpr std::size_t IdxNameAreaSize = 31;
inline constexpr std::size_t IdxKeySizeOffset = 31;
inline constexpr std::size_t IdxDescendingOffset = 33;
inline constexpr std::size_t IdxCaseInsensitiveOffset = 34;
inline constexpr std::size_t IdxUniqueOffset = 35;
inline constexpr std::size_t IdxCompressionOffset = 36;
inline constexpr std::size_t IdxFieldCountOffset = 37;
inline constexpr std::size_t IdxFieldDescendingOffset = 38;
inline constexpr std::size_t IdxFieldNumbersOffset = 54;
inline constexpr std::size_t IdxRootPageOffset = 86;
inline constexpr std::size_t IdxFreeListOffset = 90;
inline constexpr std::size_t IdxReserved94Offset = 94;
inline constexpr std::size_t IdxAuxiliaryPageOffset = 96;
inline constexpr std::size_t IdxReserved100Offset = 100;
inline constexpr std::size_t IdxReserved102Offset = 102;
inline constexpr std::size_t IdxReserved102Size = 18;
inline constexpr std::size_t MaxIndexFields = 16;

struct TIndexDescriptor {
  std::array<std::uint8_t, IndexDescriptorSize> Bytes{};

  std::string Name() const { return storage::LoadShortString(Bytes.data() + IdxNameOffset, IdxNameAreaSize); }
  void SetName(std::string_view name) {
    std::memset(Bytes.data() + IdxNameOffset, 0, IdxNameAreaSize);
    storage::StoreShortString(Bytes.data() + IdxNameOffset, IdxNameAreaSize, name);
  }
  std::uint16_t KeySize() const { return Load<std::uint16_t>(IdxKeySizeOffset); }
  void SetKeySize(std::uint16_t size) { Store<std::uint16_t>(IdxKeySizeOffset, size); }
  bool Descending() const { return Bytes[IdxDescendingOffset] != 0; }
  void SetDescending(bool on) { Bytes[IdxDescendingOffset] = on; }
  bool CaseInsensitive() const { return Bytes[IdxCaseInsensitiveOffset] != 0; }
  void SetCaseInsensitive(bool on) { Bytes[IdxCaseInsensitiveOffset] = on; }
  bool Unique() const { return Bytes[IdxUniqueOffset] != 0; }
  void SetUnique(bool on) { Bytes[IdxUniqueOffset] = on; }
  std::uint8_t Compression() const { return Bytes[IdxCompressionOffset]; }
  void SetCompression(std::uint8_t mode) { Bytes[IdxCompressionOffset] = mode; }
  std::uint8_t FieldCount() const { return Bytes[IdxFieldCountOffset]; }
  void SetFieldCount(std::uint8_t count) { Bytes[IdxFieldCountOffset] = count; }
  bool FieldDescending(std::size_t i) const { return Bytes[IdxFieldDescendingOffset + i] != 0; }
  void SetFieldDescending(std::size_t i, bool on) { Bytes[IdxFieldDescendingOffset + i] = on; }
  //! REQUIRES: i < 16.
  std::uint16_t FieldNumber(std::size_t i) const { return Load<std::uint16_t>(IdxFieldNumbersOffset + 2 * i); }
  void SetFieldNumber(std::size_t i, std::uint16_t number) { Store<std::uint16_t>(IdxFieldNumbersOffset + 2 * i, number); }
  std::uint32_t RootPage() const { return Load<std::uint32_t>(IdxRootPageOffset); }
  void SetRootPage(std::uint32_t page) { Store<std::uint32_t>(IdxRootPageOffset, page); }
  std::uint32_t FreeListHead() const { return Load<std::uint32_t>(IdxFreeListOffset); }
  void SetFreeListHead(std::uint32_t page) { Store<std::uint32_t>(IdxFreeListOffset, page); }
  std::uint32_t AuxiliaryPage() const { return Load<std::uint32_t>(IdxAuxiliaryPageOffset); }
  void SetAuxiliaryPage(std::uint32_t page) { Store<std::uint32_t>(IdxAuxiliaryPageOffset, page); }

private:
  template <typename T>
  T Load(std::size_t offset) const { return storage::LoadLE<T>(Bytes.data() + offset); }
  template <typename T>
  void Store(std::size_t offset, T value) { storage::StoreLE<T>(Bytes.data() + offset, value); }
};

static_assert(sizeof(TIndexDescriptor) == IndexDescriptorSize);

}  // namespace korvel::index
