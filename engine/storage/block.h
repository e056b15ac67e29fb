#pragma once
// One cached block of a blob file; its pin count, modified mark and recency links are the block
// cache's (object_cache.h).
//
// Block layout (block size bytes; block b starts at 512 + (b - 1) * block size):
//
//   Offset  Size  Field        Meaning
//   0       4     PrevBlock    int32, previous block of the same blob; 0 for the first
//   4       4     NextBlock    int32, next block of the blob (0 = last); in a free block the
//                              next free block (0 = end of the free chain)
//   8       2     UsedBytes    uint16, data bytes in use in this block
//   10      4     BlobStamp    int32, stamp of the blob that owns the block
//   14      4     BlobLength   int32, total length of the blob; only in its first block, else 0
//   18      ...   data         block size - 18 bytes
//
// In an encrypted table the 18-byte block header and the data area are scrambled as two runs,
// each starting from the data seeds.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/storage/object_cache.h"

namespace korvel::storage {

inline constexpr std::size_t BlockPrevBlockOffset = 0;
inline constexpr std::size_t BlockNextBlockOffset = 4;
inline constexpr std::size_t BlockUsedBytesOffset = 8;
inline constexpr std::size_t BlockBlobStampOffset = 10;
inline constexpr std::size_t BlockBlobLengthOffset = 14;
inline constexpr std::size_t BlockHeaderSize = 18;

class TBlobFile;

class TBlock : public TCachedObject<TBlock> {
public:
  //! A zeroed block with `dataSize` (block size - 18) data bytes in a buffer of its own.
  TBlock(TBlobFile* file, std::size_t dataSize);
  TBlock(const TBlock&) = delete;
  TBlock& operator=(const TBlock&) = delete;
  ~TBlock() = default;
  //! A block with room for a whole stored block (18 + `dataSize` bytes) in the same
  //! allocation: what the caches use. Zeroed, or with undefined header values and data when
  //! not `zeroed` (for a Load that overwrites them at once).
  static std::unique_ptr<TBlock> Create(TBlobFile* file, std::size_t dataSize, bool zeroed = true);
  // Create places the bytes after the object: one plain allocation either way.
  static void* operator new(std::size_t size) { return ::operator new(size); }
  static void operator delete(void* pointer) { ::operator delete(pointer); }

  TBlobFile* File = nullptr;
  std::int32_t BlockNo = 0;

  std::int32_t PrevBlock() const { return PrevBlock_; }
  std::int32_t NextBlock() const { return NextBlock_; }
  std::uint16_t UsedBytes() const { return UsedBytes_; }
  std::int32_t BlobStamp() const { return BlobStamp_; }
  std::int32_t BlobLength() const { return BlobLength_; }
  // Each setter marks the block modified when the value changes.
  void SetPrevBlock(std::int32_t value);
  void SetNextBlock(std::int32_t value);
  void SetUsedBytes(std::uint16_t value);
  void SetBlobStamp(std::int32_t value);
  void SetBlobLength(std::int32_t value);

  std::size_t DataSize() const { return DataSize_; }
  const std::uint8_t* Data() const { return Data_; }
  //! Room for the block as stored (header, then data): a read may fill it for LoadInPlace.
  std::uint8_t* StoredBytes() { return Data_ - BlockHeaderSize; }

  //! Copies at most UsedBytes - offset bytes; returns the count copied. Raises
  //! KORVEL_INVALIDBLOBLEN when offset + count exceeds the data area.
  std::size_t ReadData(std::size_t offset, std::size_t count, void* destination) const;
  //! Stores the bytes; UsedBytes becomes offset + count. Same check as ReadData. Returns count.
  std::size_t WriteData(std::size_t offset, std::size_t count, const void* source);

  //! Zeroes the header values and the data area and clears Modified.
  void Clear();
  //! Takes the header values and data from `blockSize` bytes as stored (descrambling a copy
  //! when `encrypted`); clears Modified.
  void Load(const std::uint8_t* stored, bool encrypted);
  //! As Load, for a block read straight into StoredBytes().
  void LoadInPlace(bool encrypted);
  //! Writes header and data as stored (scrambled when `encrypted`) into blockSize bytes.
  void Store(std::uint8_t* stored, bool encrypted) const;

private:
  TBlock(TBlobFile* file, std::uint8_t* stored, std::size_t dataSize)
      : File(file), DataSize_(dataSize), Data_(stored + BlockHeaderSize) {}
  [[noreturn]] void RaiseInvalidLength() const;

  std::int32_t PrevBlock_ = 0;
  std::int32_t NextBlock_ = 0;
  std::uint16_t UsedBytes_ = 0;
  std::int32_t BlobStamp_ = 0;
  std::int32_t BlobLength_ = 0;
  std::size_t DataSize_ = 0;
  //! The data area: BlockHeaderSize bytes into the room Create placed after the object, or
  //! into Owned_.
  std::uint8_t* Data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> Owned_;
};

}  // namespace korvel::storage
