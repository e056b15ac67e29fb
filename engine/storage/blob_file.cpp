#include "engine/storage/blob_file.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/values/byte_order.h"
#include "engine/storage/scramble.h"

namespace korvel::storage {

namespace {

const TSessionSettings DefaultSettings{};

}  // namespace

TBlobFile::TBlobFile(TTableServices* table) : TFileHandler(table) {}

TBlobFile::~TBlobFile() {
  if (IsOpen) {
    try {
      CloseFile();
    } catch (...) {
      // A destructor cannot report; the file object is released by the base either way.
    }
  }
}

const TSessionSettings& TBlobFile::Settings() const {
  return Table != nullptr ? Table->Settings() : DefaultSettings;
}

bool TBlobFile::IsEncrypted() const { return Table != nullptr && Table->IsEncrypted(); }

void TBlobFile::RaiseBlobError(TEngineErrorCode code) const {
  if (Table != nullptr) RaiseTableError(code, Table->TableName(), Table->DatabaseName());
  Raise(code);
}

std::size_t TBlobFile::CacheLimit() const {
  const TSessionSettings& settings = Settings();
  std::size_t limit = settings.MaxBlobBufferBytes / (BlockSize != 0 ? BlockSize : DefaultBlobBlockSize);
  limit = std::min<std::size_t>(limit, settings.MaxBlobBufferCount);
  return std::max<std::size_t>(limit, 1);
}

void TBlobFile::Configure() {
  if (BlockSize == 0) BlockSize = DefaultBlobBlockSize;
  // A block must have room for data, or no chain could ever end.
  if (BlockSize <= BlockHeaderSize) RaiseBlobError(KORVEL_HEADERCORRUPT);
  ReadAheadBlocks = std::max<std::int32_t>(static_cast<std::int32_t>(BlobReadAheadBytes / BlockSize), 1);
  DropCachedBlocks();
  // Pooled blocks may be of another size.
  Blocks.ClearPool();
  ReadWindow = {};
}

void TBlobFile::OpenFile() {
  if (IsOpen) return;
  Configure();
  TFileHandler::OpenFile();
  try {
    ReadHeader();
  } catch (...) {
    TFileHandler::CloseFile();
    throw;
  }
}

void TBlobFile::CreateFile() {
  Configure();
  TFileHandler::CreateFile();
  ChangeCount = 0;
  FormatVersion = BlobFormatVersion;
  FirstFreeBlock = 0;
  NextBlockNo = 1;
  HeaderChanged = true;
}

void TBlobFile::CloseFile() {
  DropCachedBlocks();
  TFileHandler::CloseFile();
}

void TBlobFile::LoadHeader(const std::uint8_t* stored) {
  ChangeCount = LoadLE<std::int32_t>(stored + BlobChangeCountOffset);
  FormatVersion = stored[BlobFormatVersionOffset];
  FirstFreeBlock = LoadLE<std::int32_t>(stored + BlobFirstFreeBlockOffset);
  NextBlockNo = LoadLE<std::int32_t>(stored + BlobNextBlockNoOffset);
  HeaderChanged = false;
}

void TBlobFile::ReadHeader() {
  std::uint8_t stored[BlobHeaderSize];
  ReadAt(0, stored, BlobHeaderSize);
  if (IsEncrypted()) DescrambleBuffer(stored, BlobHeaderSize, DataSeeds);
  LoadHeader(stored);
}

void TBlobFile::WriteHeader(bool force) {
  if (!force && !HeaderChanged) return;
  ChangeCount = NextChangeCount(ChangeCount);
  std::uint8_t stored[BlobHeaderSize] = {};
  StoreLE<std::int32_t>(stored + BlobChangeCountOffset, ChangeCount);
  stored[BlobFormatVersionOffset] = FormatVersion;
  StoreLE<std::int32_t>(stored + BlobFirstFreeBlockOffset, FirstFreeBlock);
  StoreLE<std::int32_t>(stored + BlobNextBlockNoOffset, NextBlockNo);
  stored[BlobHeaderChangedOffset] = HeaderChanged ? 1 : 0;
  if (IsEncrypted()) ScrambleBuffer(stored, BlobHeaderSize, DataSeeds);
  WriteAt(0, stored, BlobHeaderSize);
  ++Stats.Writes;
  if (Table != nullptr) Table->MarkWritten();
  HeaderChanged = false;
}

bool TBlobFile::CheckForChanges() {
  // The counter first: every operation that misses a cache asks.
  std::uint8_t counter[4];
  if (ReadHead(counter, sizeof counter, true) == std::int64_t(sizeof counter)) {
    if (IsEncrypted()) DescrambleBuffer(counter, sizeof counter, DataSeeds);
    if (LoadLE<std::int32_t>(counter + BlobChangeCountOffset) == ChangeCount) return false;
  }
  std::uint8_t stored[BlobHeaderSize];
  ReadHead(stored, BlobHeaderSize);
  if (IsEncrypted()) DescrambleBuffer(stored, BlobHeaderSize, DataSeeds);
  if (LoadLE<std::int32_t>(stored + BlobChangeCountOffset) == ChangeCount) return false;
  LoadHeader(stored);
  return true;
}

void TBlobFile::MarkChanged() {
  ChangeCount = NextChangeCount(ChangeCount);
  HeaderChanged = true;
  if (Table != nullptr) Table->MarkWritten();
}

void TBlobFile::CheckVersion() const {
  if (FormatVersion != BlobFormatVersion) RaiseBlobError(KORVEL_OLDVERSION);
}

void TBlobFile::VerifyHeader() const {
  CheckVersion();
  // The lowest numbers go first: nothing may count with them.
  const bool plausible =
      NextBlockNo >= 1 &&
      (NextBlockNo == 1 ? FirstFreeBlock == 0 : FirstFreeBlock >= 0 && FirstFreeBlock <= LastBlockNo());
  if (!plausible) RaiseBlobError(KORVEL_HEADERCORRUPT);
}

// --- the block cache ---------------------------------------------------------------------

std::unique_ptr<TBlock> TBlockCachePolicy::Make(TBlobFile& file) { return TBlock::Create(&file, file.DataSize(), false); }

bool TBlockCachePolicy::MayFlushForRoom(const TBlobFile& file) {
  return !(file.Table != nullptr && file.Table->HoldsTransactionLock());
}

bool TBlockCachePolicy::Recyclable(const TBlobFile& file, const TBlock& block) {
  return !file.ReadWindow.Contains(block.BlockNo);
}

bool TBlockCachePolicy::Writable(const TBlobFile& file, const TBlock& block) {
  return !file.ReadWindow.Contains(block.BlockNo);
}

void TBlockCachePolicy::WriteRun(TBlobFile& file, std::span<TBlock* const> run) {
  // The blocks read last may be among those about to change on disk.
  file.ForgetAhead();
  const std::size_t length = run.size() * file.BlockSize;
  std::uint8_t* area = file.WriteArea.Reserve(length);
  const bool encrypted = file.IsEncrypted();
  for (std::size_t i = 0; i < run.size(); ++i) run[i]->Store(area + i * file.BlockSize, encrypted);
  file.WriteAt(BlockOffset(run.front()->BlockNo, file.BlockSize), area, static_cast<std::int64_t>(length));
  ++file.Stats.Writes;
  if (file.Table != nullptr) file.Table->MarkWritten();
}

void TBlockCachePolicy::RaiseCorrupt(const TBlobFile& file) { file.RaiseBlobError(KORVEL_MEMOCORRUPT); }

TBlock& TBlobFile::AddZeroedBlock(std::int32_t blockNo) {
  std::unique_ptr<TBlock> block = Blocks.Obtain();
  block->Clear();
  block->File = this;
  block->BlockNo = blockNo;
  return Blocks.Insert(std::move(block));
}

bool TBlobFile::ShortReadAccepted() const {
  if (Table == nullptr) return false;
  return (Exclusive || Table->HoldsTransactionLock()) && Table->WrittenSinceOpen();
}

TBlock* TBlobFile::ReadBlocks(std::int32_t first, std::int32_t count, bool cacheRun, std::int32_t& complete) {
  const std::size_t length = static_cast<std::size_t>(count) * BlockSize;
  ForgetAhead();
  std::uint8_t* area = ReadArea.Reserve(length);
  ReadWindow = {first, count};
  struct TWindowReset {
    TReadWindow& Window;
    ~TWindowReset() { Window = {}; }
  } windowReset{ReadWindow};

  std::int64_t got = ReadAt(BlockOffset(first, BlockSize), area, static_cast<std::int64_t>(length), true);
  ++Stats.Reads;
  LastReadEnd = first + count;
  complete = static_cast<std::int32_t>(std::max<std::int64_t>(got, 0) / BlockSize);
  // Blocks read ahead may lie beyond the disk's end while they are only cached; only a
  // missing requested block is a failed read.
  if (complete == 0 && !ShortReadAccepted()) RaiseBlobError(KORVEL_READERR);

  if (IsEncrypted())
    for (std::int32_t i = 0; i < complete; ++i) {
      std::uint8_t* stored = area + static_cast<std::size_t>(i) * BlockSize;
      DescrambleBuffer(stored, BlockHeaderSize, DataSeeds);
      DescrambleBuffer(stored + BlockHeaderSize, DataSize(), DataSeeds);
    }
  TBlock* requested = nullptr;
  for (std::int32_t i = 0; cacheRun && i < complete; ++i) {
    const std::int32_t blockNo = first + i;
    const std::uint8_t* stored = area + static_cast<std::size_t>(i) * BlockSize;
    TBlock& block = Blocks.Install(std::uint32_t(blockNo), [&](TBlock& target) {
      target.File = this;
      target.BlockNo = blockNo;
      target.Load(stored, false);
    });
    // The requested block is pinned at once so that the rest of the read-ahead cannot recycle it.
    if (i == 0) {
      Blocks.Pin(block);
      requested = &block;
    }
  }
  // Kept only when they are not cached (see TDataFile::ReadRecords).
  if (!cacheRun) {
    AheadFirst = first;
    AheadCount = complete;
  }
  return requested;
}

TBlock& TBlobFile::CacheAhead(std::int32_t blockNo) {
  const std::uint8_t* stored = AheadStored(blockNo);
  // Making room may write modified blocks, never this one: it is not cached, so not modified.
  return Blocks.Install(std::uint32_t(blockNo), [&](TBlock& target) {
    target.File = this;
    target.BlockNo = blockNo;
    target.Load(stored, false);
  });
}

bool TBlobFile::GetBlock(TCursorServices* cursor, std::int32_t blockNo, TBlock*& block, std::int32_t readAhead,
                         bool readAheadAllowed, bool forCursorRecord) {
  block = nullptr;
  if (blockNo <= 0 || blockNo > NextBlockNo) RaiseBlobError(KORVEL_MEMOCORRUPT);

  if (blockNo == NextBlockNo) {
    if (blockNo > MaxBlobBlockNo ||
        static_cast<std::int64_t>(BlobHeaderSize) + static_cast<std::int64_t>(blockNo) * BlockSize > MaxBlobFileSize)
      RaiseBlobError(KORVEL_TABLEFULL);
    ForgetAhead();
    TBlock* left = FindCached(blockNo);
    if (left != nullptr && left->PinCount > 0) RaiseBlobError(KORVEL_MEMOCORRUPT);
    if (left != nullptr) left->Clear();
    block = left != nullptr ? left : &AddZeroedBlock(blockNo);
    // The block counts in NextBlockNo from now on, so it must reach the disk.
    Blocks.MarkModified(*block);
    ++NextBlockNo;
    HeaderChanged = true;
    Blocks.Pin(*block);
    return true;
  }

  if (TBlock* hit = Blocks.PinCached(std::uint32_t(blockNo))) {
    ++Stats.Hits;
    block = hit;
    return true;
  }
  if (AheadStored(blockNo) != nullptr) {
    ++Stats.Hits;
    block = &CacheAhead(blockNo);
    Blocks.Pin(*block);
    return true;
  }

  ++Stats.Misses;
  if (cursor != nullptr && !Settings().StrictChangeDetection && !cursor->IsExclusive() && cursor->SynchroniseOnMiss())
    return false;
  const std::int32_t count = MissReadCount(cursor, blockNo, readAhead, readAheadAllowed, forCursorRecord);
  // A short read accepted under the write lock may have brought nothing in.
  std::int32_t complete = 0;
  TBlock* found = ReadBlocks(blockNo, count, true, complete);
  if (found == nullptr) RaiseBlobError(KORVEL_MEMOCORRUPT);
  Blocks.Touch(*found);
  block = found;
  return true;
}

bool TBlobFile::ViewBlock(TCursorServices* cursor, std::int32_t blockNo, TBlockView& view, std::int32_t readAhead,
                          bool forCursorRecord, bool passing) {
  auto take = [&view](const TBlock& block) {
    view = {block.NextBlock(), block.BlobStamp(), block.BlobLength(), block.UsedBytes(), block.Data()};
  };
  auto takeStored = [&view](const std::uint8_t* stored) {
    view = {LoadLE<std::int32_t>(stored + BlockNextBlockOffset), LoadLE<std::int32_t>(stored + BlockBlobStampOffset),
            LoadLE<std::int32_t>(stored + BlockBlobLengthOffset), LoadLE<std::uint16_t>(stored + BlockUsedBytesOffset),
            stored + BlockHeaderSize};
  };
  if (blockNo <= 0 || blockNo >= NextBlockNo) {
    // Not a block a chain can be read from: GetBlock says what it is.
    TBlock* block = nullptr;
    if (!GetBlock(cursor, blockNo, block, readAhead, true, forCursorRecord)) return false;
    take(*block);
    ReleaseBlock(block);
    return true;
  }
  if (TBlock* hit = Blocks.PinCached(std::uint32_t(blockNo))) {
    ++Stats.Hits;
    take(*hit);
    Blocks.Release(hit);
    return true;
  }
  if (const std::uint8_t* stored = AheadStored(blockNo)) {
    ++Stats.Hits;
    takeStored(stored);
    return true;
  }
  ++Stats.Misses;
  if (cursor != nullptr && !Settings().StrictChangeDetection && !cursor->IsExclusive() && cursor->SynchroniseOnMiss())
    return false;
  const std::int32_t count = MissReadCount(cursor, blockNo, readAhead, true, forCursorRecord);
  std::int32_t complete = 0;
  TBlock* found = ReadBlocks(blockNo, count, !passing, complete);
  if (complete == 0) RaiseBlobError(KORVEL_MEMOCORRUPT);
  if (found != nullptr) {
    Blocks.Touch(*found);
    take(*found);
    Blocks.Release(found);
  } else {
    takeStored(AheadStored(blockNo));
  }
  return true;
}

std::int32_t TBlobFile::MissReadCount(TCursorServices* cursor, std::int32_t blockNo, std::int32_t readAhead,
                                      bool readAheadAllowed, bool forCursorRecord) const {
  std::int32_t count = 1;
  if (readAheadAllowed) {
    std::int32_t wanted = std::max(readAhead, 1);
    // Blobs of records written one after another lie in consecutive blocks: a cursor about to
    // visit the next records will ask for the blocks after this blob's next. Only a miss that
    // continues the previous read may read on, so that a random reader pays for one block.
    if (forCursorRecord && cursor != nullptr && ContinuesLastRead(blockNo)) {
      const std::int32_t followers = cursor->ReadAheadEstimate(rdForward) - 1;
      if (followers > 0) wanted = wanted > ReadAheadBlocks - followers ? ReadAheadBlocks : wanted + followers;
    }
    count = std::min({ReadAheadBlocks, wanted, NextBlockNo - blockNo});
    // More than the cache holds would only recycle what this read brought in.
    count = std::min<std::int32_t>(
        count, static_cast<std::int32_t>(std::min<std::size_t>(Blocks.Capacity(), INT32_MAX)));
    count = std::max(count, 1);
  }
  return count;
}

void TBlobFile::ReleaseBlock(TBlock* block) { Blocks.Release(block); }

TBlock* TBlobFile::AllocateBlock(TCursorServices* /*cursor*/) {
  // Allocation happens under the write lock, where no one else can have changed the file;
  // a re-synchronisation here would discard the blocks this write has modified.
  ForgetAhead();
  TBlock* block = nullptr;
  if (FirstFreeBlock != 0) {
    if (FirstFreeBlock < 0 || FirstFreeBlock > LastBlockNo()) RaiseBlobError(KORVEL_MEMOCORRUPT);
    GetBlock(nullptr, FirstFreeBlock, block);
    TBlockPin pin(*this, block);
    const std::int32_t next = block->NextBlock();
    // A free block that someone holds, or a link out of the file, means a broken free chain.
    if (block->PinCount > 1 || next < 0 || next > LastBlockNo() || next == block->BlockNo)
      RaiseBlobError(KORVEL_MEMOCORRUPT);
    FirstFreeBlock = next;
    HeaderChanged = true;
    pin.Detach();
  } else {
    GetBlock(nullptr, NextBlockNo, block);
  }
  block->Clear();
  Blocks.MarkModified(*block);
  return block;
}

void TBlobFile::FreeBlock(TBlock* block) {
  block->SetNextBlock(FirstFreeBlock);
  if (block->Modified) Blocks.MarkModified(*block);
  FirstFreeBlock = block->BlockNo;
  HeaderChanged = true;
}

void TBlobFile::FreeChain(TCursorServices* /*cursor*/, std::int32_t& firstBlock, std::int32_t stamp, bool repair,
                          const TBlockSet* inUse) {
  if (firstBlock == 0) return;
  if (firstBlock < 0 || firstBlock > LastBlockNo()) RaiseBlobError(KORVEL_MEMOCORRUPT);
  auto claim = [&](TBlock* block) {
    if (block->PinCount > 1 || (inUse != nullptr && inUse->count(block->BlockNo) != 0))
      RaiseBlobError(KORVEL_MEMOCORRUPT);
    if (block->BlobStamp() != stamp) {
      if (!repair) RaiseBlobError(KORVEL_MEMOCORRUPT);
      block->SetBlobStamp(stamp);
    }
  };
  TBlock* block = nullptr;
  GetBlock(nullptr, firstBlock, block);
  TBlockPin current(*this, block);
  claim(block);
  TBlockSet visited{firstBlock};
  for (;;) {
    const std::int32_t next = current->NextBlock();
    if (next == 0) {
      FreeBlock(current.Get());
      break;
    }
    if (next < 0 || next > LastBlockNo() || !visited.insert(next).second) RaiseBlobError(KORVEL_MEMOCORRUPT);
    TBlock* successor = nullptr;
    GetBlock(nullptr, next, successor);
    TBlockPin following(*this, successor);
    claim(successor);
    FreeBlock(current.Get());
    current.Reset(following.Detach());
  }
  firstBlock = 0;
}

bool TBlobFile::FlushBlocks(bool pinnedToo) { return Blocks.Flush(pinnedToo); }

void TBlobFile::DropCachedBlocks() {
  ForgetAhead();
  Blocks.Drop();
  Blocks.SetCapacity(CacheLimit());
}

void TBlobFile::TrimCache() { Blocks.Trim(CacheLimit()); }

void TBlobFile::EmptyBlocks() {
  // Cached blocks lie beyond the new end; none may be written back there.
  DropCachedBlocks();
  BeginAccess();
  try {
    Seek(soBeginning, static_cast<std::int64_t>(BlobHeaderSize));
    const std::uint8_t none = 0;
    WriteBuffer(&none, 0);
  } catch (...) {
    EndAccess();
    throw;
  }
  EndAccess();
  if (Settings().ForceBufferFlush) FlushFile();
  FormatVersion = BlobFormatVersion;
  NextBlockNo = 1;
  FirstFreeBlock = 0;
  HeaderChanged = true;
}

}  // namespace korvel::storage
