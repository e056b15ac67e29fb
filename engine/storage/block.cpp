#include "engine/storage/block.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/byte_order.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {

TBlock::TBlock(TBlobFile* file, std::size_t dataSize) : File(file), Data_(dataSize, 0) {}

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
  if (count > Data_.size() || offset > Data_.size() - count) RaiseInvalidLength();
  // UsedBytes comes from the file and may claim more than the area holds.
  std::size_t used = std::min<std::size_t>(UsedBytes_, Data_.size());
  if (offset >= used) return 0;
  std::size_t copied = std::min(count, used - offset);
  std::memcpy(destination, Data_.data() + offset, copied);
  return copied;
}

std::size_t TBlock::WriteData(std::size_t offset, std::size_t count, const void* source) {
  if (count > Data_.size() || offset > Data_.size() - count) RaiseInvalidLength();
  if (count > 0) std::memcpy(Data_.data() + offset, source, count);
  UsedBytes_ = static_cast<std::uint16_t>(offset + count);
  Modified = true;
  return count;
}

void TBlock::Clear() {
  PrevBlock_ = NextBlock_ = BlobStamp_ = BlobLength_ = 0;
  UsedBytes_ = 0;
  std::fill(Data_.begin(), Data_.end(), 0);
  Modified = false;
}

void TBlock::Load(const std::uint8_t* stored, bool encrypted) {
  std::uint8_t header[BlockHeaderSize];
  std::memcpy(header, stored, BlockHeaderSize);
  std::memcpy(Data_.data(), stored + BlockHeaderSize, Data_.size());
  if (encrypted) {
    DescrambleBuffer(header, BlockHeaderSize, DataSeeds);
    DescrambleBuffer(Data_.data(), Data_.size(), DataSeeds);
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
  std::memcpy(stored + BlockHeaderSize, Data_.data(), Data_.size());
  if (encrypted) {
    ScrambleBuffer(stored, BlockHeaderSize, DataSeeds);
    ScrambleBuffer(stored + BlockHeaderSize, Data_.size(), DataSeeds);
  }
}

std::unique_ptr<TBlock> TBlockStack::Take() {
  if (Free.empty()) return std::make_unique<TBlock>(File, DataSize);
  std::unique_ptr<TBlock> block = std::move(Free.back());
  Free.pop_back();
  block->Clear();
  block->BlockNo = 0;
  block->PinCount = 0;
  block->Older = block->Newer = nullptr;
  return block;
}

void TBlockStack::Give(std::unique_ptr<TBlock> block) {
  if (block == nullptr || Free.size() >= MaxPooled || block->DataSize() != DataSize) return;
  Free.push_back(std::move(block));
}

void TBlockStack::Reset(std::size_t dataSize) {
  Free.clear();
  DataSize = dataSize;
}

}  // namespace korvel::storage
