#include "engine/storage/block.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/byte_order.h"
#include "engine/storage/number_hash.h"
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

TCachedBlockList::~TCachedBlockList() {
  for (const TEntry& entry : Entries) delete entry.Block;
}

std::size_t TCachedBlockList::Home(std::int32_t blockNo) const { return NumberHome(blockNo, Shift, Mask); }

TBlock* TCachedBlockList::Find(std::int32_t blockNo) const {
  if (Count_ == 0) return nullptr;
  for (std::size_t at = Home(blockNo);; at = (at + 1) & Mask) {
    const TEntry& entry = Entries[at];
    if (entry.Block == nullptr) return nullptr;
    if (entry.BlockNo == blockNo) return entry.Block;
  }
}

void TCachedBlockList::Rehash(std::size_t capacity) {
  std::vector<TEntry> old(capacity);
  old.swap(Entries);
  Mask = capacity - 1;
  Shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (const TEntry& entry : old) {
    if (entry.Block == nullptr) continue;
    std::size_t at = Home(entry.BlockNo);
    while (Entries[at].Block != nullptr) at = (at + 1) & Mask;
    Entries[at] = entry;
  }
}

void TCachedBlockList::Insert(std::unique_ptr<TBlock> block) {
  // Room first, so that a failed allocation leaves the table as it was.
  if (2 * (Count_ + 1) > Entries.size()) Rehash(std::max<std::size_t>(MinEntries, 2 * Entries.size()));
  std::size_t at = Home(block->BlockNo);
  while (Entries[at].Block != nullptr) at = (at + 1) & Mask;
  Entries[at] = {block->BlockNo, block.release()};
  ++Count_;
}

std::unique_ptr<TBlock> TCachedBlockList::Remove(std::int32_t blockNo) {
  if (Count_ == 0) return nullptr;
  std::size_t at = Home(blockNo);
  while (Entries[at].Block != nullptr && Entries[at].BlockNo != blockNo) at = (at + 1) & Mask;
  if (Entries[at].Block == nullptr) return nullptr;
  std::unique_ptr<TBlock> block(Entries[at].Block);
  // Backward-shift deletion: every later entry of the probe run that may take the hole moves
  // up, so that lookups never meet a tombstone.
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & Mask; Entries[next].Block != nullptr; next = (next + 1) & Mask) {
    const std::size_t home = Home(Entries[next].BlockNo);
    // The entry stays unless its home lies cyclically outside (hole, next].
    const bool homeBetween = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (homeBetween) continue;
    Entries[hole] = Entries[next];
    hole = next;
  }
  Entries[hole] = {};
  --Count_;
  return block;
}

void TCachedBlockList::Clear(TBlockStack& pool) {
  if (Count_ == 0) return;
  for (TEntry& entry : Entries) {
    if (entry.Block == nullptr) continue;
    std::unique_ptr<TBlock> block(entry.Block);
    entry = {};
    --Count_;
    block->Older = block->Newer = nullptr;
    pool.Give(std::move(block));
  }
}

}  // namespace korvel::storage
