#include "engine/storage/blob_buffer.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/blob_file.h"

namespace korvel::storage {

namespace {

//! Blocks needed for `bytes` more bytes, at least 1, as a read-ahead count.
std::int32_t BlocksFor(std::int64_t bytes, std::size_t dataSize) {
  if (bytes <= 0) return 1;
  std::int64_t blocks = (bytes + static_cast<std::int64_t>(dataSize) - 1) / static_cast<std::int64_t>(dataSize);
  return static_cast<std::int32_t>(std::min<std::int64_t>(blocks, INT32_MAX));
}

// A length beyond this is checked against the file's real size before memory is reserved.
constexpr std::int64_t TrustedLength = 1 << 20;

//! What may be reserved for a blob claiming `length` bytes: no more than the file can hold.
std::int64_t ReservationFor(TBlobFile& file, std::int64_t length) {
  std::int64_t bound = static_cast<std::int64_t>(std::max(file.LastBlockNo(), 0)) * static_cast<std::int64_t>(file.DataSize());
  if (length > TrustedLength && bound > TrustedLength) {
    std::int64_t blocksOnDisk = (file.GetSize() - static_cast<std::int64_t>(BlobHeaderSize)) / file.BlockSize;
    bound = std::min<std::int64_t>(bound, std::max<std::int64_t>(blocksOnDisk, 0) * static_cast<std::int64_t>(file.DataSize()) + TrustedLength);
  }
  return std::min(length, bound);
}

//! One pass over the chain into blob.Data, whose capacity is reused; false when the cursor
//! re-synchronised and the pass must restart.
bool ReadChain(TBlobBuffer& blob, TBlobFile& file) {
  std::vector<std::uint8_t>& data = blob.Data;
  data.clear();
  if (blob.FirstBlock == 0) {
    if (data.capacity() > BlobRetainedCapacity) data.shrink_to_fit();
    return true;
  }
  // Whatever a failed pass read is not the blob's contents.
  struct TDiscardUnlessKept {
    std::vector<std::uint8_t>& Data;
    bool Kept = false;
    ~TDiscardUnlessKept() {
      if (!Kept) Data.clear();
    }
  } partial{data};

  if (blob.FirstBlock < 0 || blob.FirstBlock > file.LastBlockNo()) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
  // Each block is copied out before the next is asked for, so a view of it is enough.
  TBlockView current;
  if (!file.ViewBlock(blob.Cursor, blob.FirstBlock, current, 1, blob.OfCursorRecord, blob.Passing)) return false;
  if (current.BlobStamp != blob.BlobStamp) file.RaiseBlobError(KORVEL_KEYORRECDELETED);
  const std::int64_t length = current.BlobLength;
  if (length < 0) file.RaiseBlobError(KORVEL_MEMOCORRUPT);

  const std::size_t dataSize = file.DataSize();
  const auto reservation = static_cast<std::size_t>(ReservationFor(file, length));
  // A buffer kept from an earlier blob serves when it is large enough and not far too large.
  if (data.capacity() < reservation || data.capacity() > std::max(reservation, BlobRetainedCapacity)) {
    std::vector<std::uint8_t> fresh;
    fresh.reserve(reservation);
    data.swap(fresh);
  }
  TBlockSet visited;
  std::int64_t copied = 0;
  while (copied < length) {
    if (current.BlobStamp != blob.BlobStamp) file.RaiseBlobError(KORVEL_KEYORRECDELETED);
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(dataSize, length - copied));
    // At most the bytes the block says it uses, as TBlock::ReadData delivers them.
    const std::size_t got = std::min<std::size_t>(want, current.UsedBytes);
    data.insert(data.end(), current.Data, current.Data + got);
    copied += static_cast<std::int64_t>(got);
    const std::int32_t next = current.NextBlock;
    if (got < want || next == 0) break;
    if (next < 0 || next > file.LastBlockNo()) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
    // A chain that comes back to one of its blocks loops.
    if (visited.empty()) visited.insert(blob.FirstBlock);
    if (!visited.insert(next).second) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
    if (!file.ViewBlock(blob.Cursor, next, current, BlocksFor(length - copied, dataSize), blob.OfCursorRecord,
                        blob.Passing))
      return false;
  }
  data.resize(static_cast<std::size_t>(copied));
  if (data.capacity() > std::max(data.size(), BlobRetainedCapacity)) data.shrink_to_fit();
  partial.Kept = true;
  blob.Modified = false;
  if (copied < length) file.RaiseBlobError(KORVEL_ENDOFBLOB);
  return true;
}

}  // namespace

void TBlobBuffer::ReadFrom(TBlobFile& file) {
  while (!ReadChain(*this, file)) {
  }
  Modified = false;
}

void TBlobBuffer::WriteTo(TBlobFile& file, std::int32_t newStamp) {
  const std::int32_t oldStamp = BlobStamp;
  if (Data.empty()) {
    file.FreeChain(Cursor, FirstBlock, oldStamp, false);
    BlobStamp = newStamp;
    Modified = false;
    return;
  }

  const std::int64_t size = static_cast<std::int64_t>(Data.size());
  const std::size_t dataSize = file.DataSize();
  TBlock* block = nullptr;
  std::int64_t oldLength = 0;
  if (FirstBlock != 0) {
    if (FirstBlock < 0 || FirstBlock > file.LastBlockNo()) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
    file.GetBlock(nullptr, FirstBlock, block);
  } else {
    block = file.AllocateBlock(Cursor);
    FirstBlock = block->BlockNo;
  }
  TBlockPin current(file, block);
  if (block->PinCount > 1) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
  if (block->BlobStamp() != oldStamp) {
    // The chain now belongs to a blob someone else wrote; overwriting it would destroy theirs.
    file.RaiseBlobError(KORVEL_KEYORRECDELETED);
  }
  oldLength = std::max<std::int32_t>(block->BlobLength(), 0);
  block->SetPrevBlock(0);
  block->SetBlobStamp(newStamp);
  block->SetBlobLength(static_cast<std::int32_t>(size));

  TBlockSet used{block->BlockNo};
  std::int64_t written = 0;
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(dataSize, size - written));
    const std::size_t got = current->WriteData(0, want, Data.data() + written);
    written += static_cast<std::int64_t>(got);
    if (got < want || written == size) break;
    TBlock* next = nullptr;
    const std::int32_t old = current->NextBlock();
    if (old != 0) {
      // The blob's own next block, reused in chain order.
      if (old < 0 || old > file.LastBlockNo() || used.count(old) != 0) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
      file.GetBlock(nullptr, old, next, BlocksFor(oldLength - written, dataSize), true);
      TBlockPin pin(file, next);
      if (next->PinCount > 1 || next->BlobStamp() != oldStamp) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
      pin.Detach();
    } else {
      next = file.AllocateBlock(Cursor);
      TBlockPin pin(file, next);
      // A free chain leading into this blob would hand out one block twice.
      if (used.count(next->BlockNo) != 0) file.RaiseBlobError(KORVEL_MEMOCORRUPT);
      pin.Detach();
    }
    used.insert(next->BlockNo);
    current->SetNextBlock(next->BlockNo);
    next->SetPrevBlock(current->BlockNo);
    next->SetBlobStamp(newStamp);
    next->SetBlobLength(0);
    current.Reset(next);
  }
  if (written < size) file.RaiseBlobError(KORVEL_ENDOFBLOB);

  std::int32_t tail = current->NextBlock();
  if (tail != 0) {
    current->SetNextBlock(0);
    file.FreeChain(Cursor, tail, oldStamp, true, &used);
  }
  current.Reset();
  BlobStamp = newStamp;
  Modified = false;
}

TEngineErrorCode TBlobBuffer::Read(std::uint32_t offset, std::uint32_t count, void* destination,
                                   std::uint32_t& bytesRead) const {
  const std::uint64_t size = Data.size();
  bytesRead = 0;
  if (offset < size) {
    bytesRead = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, size - offset));
    std::memcpy(destination, Data.data() + offset, bytesRead);
  }
  return static_cast<std::uint64_t>(offset) + count > size ? KORVEL_ENDOFBLOB : KORVEL_NONE;
}

TEngineErrorCode TBlobBuffer::Write(std::uint32_t offset, std::uint32_t count, const void* source) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
  if (end > static_cast<std::uint64_t>(MaxBlobSize)) return KORVEL_INVALIDBLOBLEN;
  if (end > Data.size()) Data.resize(static_cast<std::size_t>(end), 0);
  if (count > 0) std::memcpy(Data.data() + offset, source, count);
  Modified = true;
  return KORVEL_NONE;
}

TEngineErrorCode TBlobBuffer::Truncate(std::uint32_t size) {
  if (size > static_cast<std::uint64_t>(MaxBlobSize)) return KORVEL_INVALIDBLOBLEN;
  if (size == Data.size()) return KORVEL_NONE;
  const bool cutting = size < Data.size();
  Data.resize(size, 0);
  if (cutting) Data.shrink_to_fit();
  Modified = true;
  return KORVEL_NONE;
}

}  // namespace korvel::storage
