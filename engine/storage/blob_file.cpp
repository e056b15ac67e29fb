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

TBlobFile::TBlobFile(TTableServices* table)
    : TFileHandler(table), Pool(this, DefaultBlobBlockSize - BlockHeaderSize) {}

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
  Pool.Reset(DataSize());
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
  bool plausible = NextBlockNo == 1 ? FirstFreeBlock == 0 : FirstFreeBlock >= 0 && FirstFreeBlock <= LastBlockNo();
  if (!plausible) RaiseBlobError(KORVEL_HEADERCORRUPT);
}

// --- the block cache ---------------------------------------------------------------------

std::unique_ptr<TBlock> TBlobFile::Detach(TBlock* block) {
  // One probe of the table: the removal itself shows whether the block was the one listed.
  std::unique_ptr<TBlock> owned = CachedBlocks.Remove(block->BlockNo);
  if (owned.get() != block) {
    if (owned) CachedBlocks.Insert(std::move(owned));
    RaiseBlobError(KORVEL_MEMOCORRUPT);
  }
  Unlink(block);
  return owned;
}

TBlock* TBlobFile::FindCached(std::int32_t blockNo) const {
  return CachedBlocks.Find(blockNo);
}

void TBlobFile::Unlink(TBlock* block) {
  if (block->Older != nullptr) block->Older->Newer = block->Newer;
  else if (LeastRecent == block) LeastRecent = block->Newer;
  if (block->Newer != nullptr) block->Newer->Older = block->Older;
  else if (MostRecent == block) MostRecent = block->Older;
  block->Older = block->Newer = nullptr;
}

void TBlobFile::LinkMostRecent(TBlock* block) {
  block->Older = MostRecent;
  block->Newer = nullptr;
  if (MostRecent != nullptr) MostRecent->Newer = block;
  MostRecent = block;
  if (LeastRecent == nullptr) LeastRecent = block;
}

std::unique_ptr<TBlock> TBlobFile::ObtainBlock(bool forLoad) {
  if (CachedBlocks.Count() < Capacity) return forLoad ? Pool.TakeForLoad() : Pool.Take();
  // Blocks of the read in progress are spared: recycling them would undo the read-ahead.
  // Blocks passed over go to the recent end, so that a transaction's modified blocks are not
  // walked again by every later search.
  auto findVictim = [this] {
    TBlock* firstMoved = nullptr;
    for (TBlock* block = LeastRecent; block != nullptr && block != firstMoved;) {
      TBlock* newer = block->Newer;
      if (block->PinCount == 0 && !block->Modified && !ReadWindow.Contains(block->BlockNo)) return block;
      if (newer != nullptr) {
        Unlink(block);
        LinkMostRecent(block);
        if (firstMoved == nullptr) firstMoved = block;
      }
      block = newer;
    }
    return static_cast<TBlock*>(nullptr);
  };
  TBlock* victim = findVictim();
  if (victim == nullptr && !(Table != nullptr && Table->HoldsTransactionLock()) && FlushBlocks())
    victim = findVictim();
  if (victim == nullptr) {
    Capacity += BlobCacheGrowth;
    return forLoad ? Pool.TakeForLoad() : Pool.Take();
  }
  std::unique_ptr<TBlock> block = Detach(victim);
  if (forLoad) block->Modified = false;
  else block->Clear();
  return block;
}

TBlock* TBlobFile::InsertCached(std::unique_ptr<TBlock> block, std::int32_t blockNo) {
  block->BlockNo = blockNo;
  block->PinCount = 0;
  TBlock* raw = block.get();
  CachedBlocks.Insert(std::move(block));
  LinkMostRecent(raw);
  return raw;
}

void TBlobFile::Grow(std::vector<std::uint8_t>& area, std::size_t size) {
  if (area.size() < size) area.resize((size + TransferAreaStep - 1) / TransferAreaStep * TransferAreaStep);
}

bool TBlobFile::ShortReadAccepted() const {
  if (Table == nullptr) return false;
  return (Exclusive || Table->HoldsTransactionLock()) && Table->WrittenSinceOpen();
}

TBlock* TBlobFile::ReadBlocks(std::int32_t first, std::int32_t count) {
  const std::size_t length = static_cast<std::size_t>(count) * BlockSize;
  Grow(ReadArea, length);
  ReadWindow = {first, count};
  struct TWindowReset {
    TReadWindow& Window;
    ~TWindowReset() { Window = {}; }
  } windowReset{ReadWindow};

  std::int64_t got = ReadAt(BlockOffset(first, BlockSize), ReadArea.data(), static_cast<std::int64_t>(length), true);
  ++Stats.Reads;
  LastReadEnd = first + count;
  std::int32_t complete = static_cast<std::int32_t>(std::max<std::int64_t>(got, 0) / BlockSize);
  // Blocks read ahead may lie beyond the disk's end while they are only cached; only a
  // missing requested block is a failed read.
  if (complete == 0 && !ShortReadAccepted()) RaiseBlobError(KORVEL_READERR);

  const bool encrypted = IsEncrypted();
  TBlock* requested = nullptr;
  for (std::int32_t i = 0; i < complete; ++i) {
    const std::int32_t blockNo = first + i;
    const std::uint8_t* stored = ReadArea.data() + static_cast<std::size_t>(i) * BlockSize;
    if (TBlock* cached = FindCached(blockNo)) {
      if (!cached->Modified && cached->PinCount == 0) cached->Load(stored, encrypted);
      if (i == 0) requested = cached;
    } else {
      std::unique_ptr<TBlock> block = ObtainBlock(true);
      block->Load(stored, encrypted);
      TBlock* inserted = InsertCached(std::move(block), blockNo);
      // The requested block stays pinned so that the rest of the read-ahead cannot recycle it.
      if (i == 0) ++inserted->PinCount, requested = inserted;
    }
  }
  return requested;
}

bool TBlobFile::GetBlock(TCursorServices* cursor, std::int32_t blockNo, TBlock*& block, std::int32_t readAhead,
                         bool readAheadAllowed, bool forCursorRecord) {
  block = nullptr;
  if (blockNo <= 0 || blockNo > NextBlockNo) RaiseBlobError(KORVEL_MEMOCORRUPT);

  if (blockNo == NextBlockNo) {
    if (blockNo > MaxBlobBlockNo ||
        static_cast<std::int64_t>(BlobHeaderSize) + static_cast<std::int64_t>(blockNo) * BlockSize > MaxBlobFileSize)
      RaiseBlobError(KORVEL_TABLEFULL);
    TBlock* stale = FindCached(blockNo);
    if (stale != nullptr && stale->PinCount > 0) RaiseBlobError(KORVEL_MEMOCORRUPT);
    if (stale != nullptr) {
      stale->Clear();
      Unlink(stale);
      LinkMostRecent(stale);
      block = stale;
    } else {
      block = InsertCached(ObtainBlock(), blockNo);
    }
    // The block counts in NextBlockNo from now on, so it must reach the disk.
    block->Modified = true;
    DirtyBlocks.push_back(block->BlockNo);
    ++NextBlockNo;
    HeaderChanged = true;
    ++block->PinCount;
    return true;
  }

  // The table costs about one cache line; walking the recency list first would cost one per
  // block passed.
  TBlock* hit = FindCached(blockNo);
  if (hit != nullptr) {
    ++Stats.Hits;
    if (MostRecent != hit) {
      Unlink(hit);
      LinkMostRecent(hit);
    }
    ++hit->PinCount;
    block = hit;
    return true;
  }

  ++Stats.Misses;
  if (cursor != nullptr && !Settings().StrictChangeDetection && !cursor->IsExclusive() && cursor->SynchroniseOnMiss())
    return false;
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
    count = std::min<std::int32_t>(count, static_cast<std::int32_t>(std::min<std::size_t>(Capacity, INT32_MAX)));
    count = std::max(count, 1);
  }
  TBlock* found = ReadBlocks(blockNo, count);
  // A short read accepted under the write lock may have brought nothing in.
  if (found == nullptr) found = FindCached(blockNo);
  if (found == nullptr) RaiseBlobError(KORVEL_MEMOCORRUPT);
  if (found->PinCount == 0) ++found->PinCount;  // already pinned when it was read just now
  if (MostRecent != found) {
    Unlink(found);
    LinkMostRecent(found);
  }
  block = found;
  return true;
}

void TBlobFile::ReleaseBlock(TBlock* block) {
  if (block == nullptr) return;
  if (block->Modified) {
    DirtyBlocks.push_back(block->BlockNo);
    if (DirtyBlocks.size() > 2 * CachedBlocks.Count() + 64) {
      std::sort(DirtyBlocks.begin(), DirtyBlocks.end());
      DirtyBlocks.erase(std::unique(DirtyBlocks.begin(), DirtyBlocks.end()), DirtyBlocks.end());
    }
  }
  if (block->PinCount > 0) --block->PinCount;
}

TBlock* TBlobFile::AllocateBlock(TCursorServices* /*cursor*/) {
  // Allocation happens under the write lock, where no one else can have changed the file;
  // a re-synchronisation here would discard the blocks this write has modified.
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
  block->Modified = true;
  DirtyBlocks.push_back(block->BlockNo);
  return block;
}

void TBlobFile::FreeBlock(TBlock* block) {
  block->SetNextBlock(FirstFreeBlock);
  if (block->Modified) DirtyBlocks.push_back(block->BlockNo);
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

bool TBlobFile::FlushBlocks() {
  std::vector<TBlock*> dirty;
  std::vector<std::int32_t> kept;
  std::sort(DirtyBlocks.begin(), DirtyBlocks.end());
  DirtyBlocks.erase(std::unique(DirtyBlocks.begin(), DirtyBlocks.end()), DirtyBlocks.end());
  for (std::int32_t blockNo : DirtyBlocks) {
    TBlock* block = FindCached(blockNo);
    if (block == nullptr || !block->Modified) continue;
    if (block->PinCount == 0 && !ReadWindow.Contains(block->BlockNo))
      dirty.push_back(block);
    else
      kept.push_back(blockNo);  // still in use: written by a later flush
  }
  DirtyBlocks.swap(kept);
  if (dirty.empty()) return false;
  struct TRequeue {
    std::vector<TBlock*>& Dirty;
    std::vector<std::int32_t>& List;
    ~TRequeue() {
      // After a failed write, what is still modified stays on the list.
      for (TBlock* block : Dirty)
        if (block->Modified) List.push_back(block->BlockNo);
    }
  } requeue{dirty, DirtyBlocks};
  const bool encrypted = IsEncrypted();
  std::size_t start = 0;
  while (start < dirty.size()) {
    std::size_t end = start + 1;
    while (end < dirty.size() && dirty[end]->BlockNo == dirty[end - 1]->BlockNo + 1) ++end;
    const std::size_t length = (end - start) * BlockSize;
    Grow(WriteArea, length);
    for (std::size_t i = start; i < end; ++i) {
      dirty[i]->Store(WriteArea.data() + (i - start) * BlockSize, encrypted);
      dirty[i]->Modified = false;
    }
    WriteAt(BlockOffset(dirty[start]->BlockNo, BlockSize), WriteArea.data(), static_cast<std::int64_t>(length));
    ++Stats.Writes;
    start = end;
  }
  if (Table != nullptr) Table->MarkWritten();
  return true;
}

void TBlobFile::DropCachedBlocks() {
  DirtyBlocks.clear();
  CachedBlocks.Clear(Pool);
  MostRecent = LeastRecent = nullptr;
  Capacity = CacheLimit();
}

void TBlobFile::TrimCache() {
  const std::size_t limit = CacheLimit();
  bool flushed = false;
  while (CachedBlocks.Count() > limit) {
    TBlock* victim = nullptr;
    for (TBlock* block = LeastRecent; block != nullptr && victim == nullptr; block = block->Newer)
      if (block->PinCount == 0 && !block->Modified) victim = block;
    if (victim == nullptr) {
      if (flushed || !FlushBlocks()) break;
      flushed = true;
      continue;
    }
    Pool.Give(Detach(victim));
  }
  Capacity = std::max(CachedBlocks.Count(), limit);
}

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
