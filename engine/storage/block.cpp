/*
 * Keeps a blob-file block in memory in two forms: the stored header bytes with the data area right
 * behind them, and the header fields as members. A load decodes the bytes into the members; from
 * then on setters, reads and writes use the members and the data, and the stored header bytes go
 * stale. Store builds the on-disk form from the members in the caller's buffer, so scrambling
 * leaves the live data plain.
 */
#include "engine/storage/block.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/values/byte_order.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {

TBlock::TBlock(TBlobFile* file, std::size_t dataSize)
    : File(file), DataSize_(dataSize), Owned_(std::make_unique<std::uint8_t[]>(BlockHeaderSize + dataSize)) {
  // Set in the body because Data_ is declared before Owned_: in the initializer list it would be
  // computed from a pointer not yet constructed.
  Data_ = Owned_.get() + BlockHeaderSize;
}

std::unique_ptr<TBlock> TBlock::Create(TBlobFile* file, std::size_t dataSize, bool zeroed) {
  static_assert(sizeof(TBlock) % alignof(TBlock) == 0);
  void* raw = ::operator new(sizeof(TBlock) + BlockHeaderSize + dataSize);
  auto* stored = static_cast<std::uint8_t*>(raw) + sizeof(TBlock);
  // The class's own operator new hides the placement form, hence the global one. The object starts
  // the allocation, so the class's operator delete frees object and bytes together.
  std::unique_ptr<TBlock> block(::new (raw) TBlock(file, stored, dataSize));
  if (zeroed && dataSize > 0) std::memset(block->Data_, 0, dataSize);
  return block;
}

void TBlock::SetPrevBlock(std::int32_t value) {
  if (PrevBlock_ != value) PrevBlock_ = value, Modified = true;
}
void TBlock::SetNextBlock(std::int32_t value) {
  if (NextBlock_ != value) NextBlock_ = value, Modified = true;
}
void TBlock::SetUsedBytes(std::uint16_t value) {
  if (UsedBytes_ != value) UsedBytes_ = value, Modified = true;
}
void TBlock::SetBlobStamp(std::int32_t value) {
  if (BlobStamp_ != value) BlobStamp_ = value, Modified = true;
}
void TBlock::SetBlobLength(std::int32_t value) {
  if (BlobLength_ != value) BlobLength_ = value, Modified = true;
}

void TBlock::RaiseInvalidLength() const {
  if (File != nullptr) File->RaiseBlobError(KORVEL_INVALIDBLOBLEN);
  RaiseEngineError(KORVEL_INVALIDBLOBLEN);
}

std::size_t TBlock::ReadData(std::size_t offset, std::size_t count, void* destination) const {
  // Testing count first keeps the subtraction from wrapping. With 494 data bytes, offset 400 and
  // count 100 fail, since 400 exceeds 394.
  if (count > DataSize_ || offset > DataSize_ - count) RaiseInvalidLength();
  // UsedBytes comes from the file and may claim more than the area holds.
  std::size_t used = std::min<std::size_t>(UsedBytes_, DataSize_);
  // Also guards the subtraction below: with 100 bytes used, offset 80 and count 50 copy 20.
  if (offset >= used) return 0;
  std::size_t copied = std::min(count, used - offset);
  std::memcpy(destination, Data_ + offset, copied);
  return copied;
}

std::size_t TBlock::WriteData(std::size_t offset, std::size_t count, const void* source) {
  if (count > DataSize_ || offset > DataSize_ - count) RaiseInvalidLength();
  if (count > 0) std::memcpy(Data_ + offset, source, count);
  UsedBytes_ = static_cast<std::uint16_t>(offset + count);
  Modified = true;
  return count;
}

void TBlock::Clear() {
  PrevBlock_ = NextBlock_ = BlobStamp_ = BlobLength_ = 0;
  UsedBytes_ = 0;
  if (DataSize_ > 0) std::memset(Data_, 0, DataSize_);
  Modified = false;
}

void TBlock::Load(const std::uint8_t* stored, bool encrypted) {
  std::memcpy(StoredBytes(), stored, BlockHeaderSize + DataSize_);
  LoadInPlace(encrypted);
}

void TBlock::LoadInPlace(bool encrypted) {
  std::uint8_t* header = StoredBytes();
  // Must come before the fields are read, and only once per fill, since the bytes are descrambled
  // where they lie.
  if (encrypted) {
    DescrambleBuffer(header, BlockHeaderSize, DataSeeds);
    DescrambleBuffer(Data_, DataSize_, DataSeeds);
  }
  PrevBlock_ = LoadLE<std::int32_t>(header + BlockPrevBlockOffset);
  NextBlock_ = LoadLE<std::int32_t>(header + BlockNextBlockOffset);
  UsedBytes_ = LoadLE<std::uint16_t>(header + BlockUsedBytesOffset);
  BlobStamp_ = LoadLE<std::int32_t>(header + BlockBlobStampOffset);
  BlobLength_ = LoadLE<std::int32_t>(header + BlockBlobLengthOffset);
  Modified = false;
}

void TBlock::Store(std::uint8_t* stored, bool encrypted) const {
  StoreLE<std::int32_t>(stored + BlockPrevBlockOffset, PrevBlock_);
  StoreLE<std::int32_t>(stored + BlockNextBlockOffset, NextBlock_);
  StoreLE<std::uint16_t>(stored + BlockUsedBytesOffset, UsedBytes_);
  StoreLE<std::int32_t>(stored + BlockBlobStampOffset, BlobStamp_);
  StoreLE<std::int32_t>(stored + BlockBlobLengthOffset, BlobLength_);
  std::memcpy(stored + BlockHeaderSize, Data_, DataSize_);
  // Comes last, over the same two runs that LoadInPlace descrambles. Modified is not cleared here.
  if (encrypted) {
    ScrambleBuffer(stored, BlockHeaderSize, DataSeeds);
    ScrambleBuffer(stored + BlockHeaderSize, DataSize_, DataSeeds);
  }
}

}  // namespace korvel::storage
