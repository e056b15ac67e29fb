#pragma once
// The handler of a table's blob file (.BLB): the header, a bounded cache of blocks shared by
// every cursor of the table, read-ahead, run-wise write-back and the free-block chain.
//
// File layout:
//
//   Offset                         Size        Content
//   0                              512         header
//   512 + (b - 1) * block size     block size  block number b (counting from 1), block.h
//
// Header (512 bytes; one run scrambled with the data seeds in an encrypted table):
//
//   Offset  Size  Field           Meaning
//   0       4     ChangeCount     int32, raised on every header write; other users compare it
//   4       4     -               reserved, 0
//   8       1     FormatVersion   5
//   9       4     FirstFreeBlock  int32, head of the free-block chain; 0 when none
//   13      4     NextBlockNo     int32, number of the next appended block; 1 in a new file
//   17      1     -               the header-changed mark as it stood when written (1 after a
//                                 change, 0 for a forced write); ignored when read
//   18      494   -               reserved, 0

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>

#include "engine/errors/error_codes.h"
#include "engine/storage/block.h"
#include "engine/storage/data_file_header.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/transfer_area.h"

namespace korvel::storage {

inline constexpr std::size_t BlobHeaderSize = 512;
inline constexpr std::size_t BlobChangeCountOffset = 0;
inline constexpr std::size_t BlobFormatVersionOffset = 8;
inline constexpr std::size_t BlobFirstFreeBlockOffset = 9;
inline constexpr std::size_t BlobNextBlockNoOffset = 13;
inline constexpr std::size_t BlobHeaderChangedOffset = 17;

inline constexpr std::uint8_t BlobFormatVersion = 5;
//! The largest block number a blob file may reach, and the largest size it may grow to.
inline constexpr std::int64_t MaxBlobBlockNo = 2'000'000'000;
inline constexpr std::int64_t MaxBlobFileSize = 4'000'000'000;
//! A miss reads this many bytes' worth of blocks in one transfer.
inline constexpr std::size_t BlobReadAheadBytes = 16384;
//! How far past the end of the previous read a miss may lie and still read on for a cursor.
inline constexpr std::int32_t BlobReadOnGap = 4;
//! How far the cache grows when every cached block is pinned or modified.
inline constexpr std::size_t BlobCacheGrowth = 32;

//! Byte offset of block `blockNo` for the given block size.
inline std::int64_t BlockOffset(std::int32_t blockNo, std::uint16_t blockSize) {
  return static_cast<std::int64_t>(BlobHeaderSize) + (static_cast<std::int64_t>(blockNo) - 1) * blockSize;
}

//! Counts of what the cache did; nothing in the engine reads them.
struct TBlobFileStats {
  std::uint64_t Hits = 0;
  std::uint64_t Misses = 0;
  std::uint64_t Reads = 0;   // positioned reads of blocks
  std::uint64_t Writes = 0;  // positioned writes of runs of blocks
};

using TBlockSet = std::unordered_set<std::int32_t>;

//! What a reader of a blob's chain needs of one block, as long as it does nothing else with
//! the blob file: a cached block's values or those of a block the last read brought in.
struct TBlockView {
  std::int32_t NextBlock = 0;
  std::int32_t BlobStamp = 0;
  std::int32_t BlobLength = 0;
  std::uint16_t UsedBytes = 0;
  const std::uint8_t* Data = nullptr;
};

class TBlobFile;

//! What the block cache needs of its blob file (blob_file.cpp).
struct TBlockCachePolicy {
  using Owner = TBlobFile;
  static constexpr auto Number = &TBlock::BlockNo;
  //! Only the most recent block is looked at before the table: the table costs about one
  //! cache line, walking the recency list one per block passed.
  static constexpr TCacheTuning Tuning{.RecentProbes = 0, .Growth = BlobCacheGrowth, .MaxPooled = 32};

  static std::unique_ptr<TBlock> Make(TBlobFile& file);
  //! Inside a transaction modified blocks stay in memory until commit or rollback.
  static bool MayFlushForRoom(const TBlobFile& file);
  //! Blocks of the read in progress are spared: recycling them would undo the read-ahead.
  static bool Recyclable(const TBlobFile& file, const TBlock& block);
  static bool Writable(const TBlobFile& file, const TBlock& block);
  static void WriteRun(TBlobFile& file, std::span<TBlock* const> run);
  [[noreturn]] static void RaiseCorrupt(const TBlobFile& file);
};

using TBlockCache = TObjectCache<TBlock, TBlockCachePolicy>;

class TBlobFile : public TFileHandler {
public:
  explicit TBlobFile(TTableServices* table = nullptr);
  ~TBlobFile() override;

  //! Opens the file, reads the header, sets the cache limit and ReadAheadBlocks. A failure
  //! closes the file again. REQUIRES: BlockSize set (0 means 512).
  void OpenFile() override;
  //! Creates the file with a new header in memory (not yet written): FormatVersion 5,
  //! FirstFreeBlock 0, NextBlockNo 1, HeaderChanged.
  void CreateFile() override;
  //! Drops cached blocks without writing them, then closes.
  void CloseFile() override;

  //! Reads the 512-byte header at 0 and clears HeaderChanged.
  void ReadHeader();
  //! When forced or changed: raises ChangeCount, writes the header, marks the table written.
  void WriteHeader(bool force = false);
  //! Re-reads the header; true, and the new header kept, when ChangeCount differs.
  bool CheckForChanges();
  void MarkChanged();
  //! KORVEL_OLDVERSION unless FormatVersion is 5.
  void CheckVersion() const;
  //! CheckVersion, then KORVEL_HEADERCORRUPT unless FirstFreeBlock is a plausible block.
  void VerifyHeader() const;

  //! The pinned block `blockNo` in `block`, or false when the cursor re-synchronised and must
  //! ask again. Block NextBlockNo is made new (KORVEL_TABLEFULL past the limits); block 0, a
  //! block past NextBlockNo, or one not found after reading: KORVEL_MEMOCORRUPT. A miss reads
  //! up to `readAhead` blocks when `readAheadAllowed`; with `forCursorRecord` (the blob is of
  //! the record the cursor stands on) a miss that continues the previous read also reads on
  //! for the records the cursor expects to visit next.
  bool GetBlock(TCursorServices* cursor, std::int32_t blockNo, TBlock*& block, std::int32_t readAhead = 1,
                bool readAheadAllowed = false, bool forCursorRecord = false);
  void ReleaseBlock(TBlock* block);
  //! Block `blockNo` for reading, as GetBlock finds or reads it (false when the cursor
  //! re-synchronised). With `passing` (a cursor stepping through the records under a lock that
  //! outlasts its operations) what a miss reads stays outside the cache, and the next blobs
  //! are taken from there; otherwise it is cached.
  bool ViewBlock(TCursorServices* cursor, std::int32_t blockNo, TBlockView& view, std::int32_t readAhead,
                 bool forCursorRecord, bool passing);
  //! Lets the blocks of the last read go (the owner calls it when its last lock ends).
  void ForgetAhead() { AheadCount = 0; }
  //! A pinned, zeroed, modified block: the head of the free chain, else a new one at the end.
  //! REQUIRES: the table's write lock (a miss does not re-synchronise).
  TBlock* AllocateBlock(TCursorServices* cursor);
  //! Puts the block at the head of the free chain.
  void FreeBlock(TBlock* block);
  //! Frees every block of the chain from `firstBlock` and sets it to 0. A block of another
  //! stamp is KORVEL_MEMOCORRUPT, or gets `stamp` when `repair`; so is a broken link, a loop, or
  //! a block in `inUse` (blocks the caller keeps). REQUIRES: the table's write lock.
  void FreeChain(TCursorServices* cursor, std::int32_t& firstBlock, std::int32_t stamp, bool repair,
                 const TBlockSet* inUse = nullptr);

  //! Writes modified unpinned blocks back, one write per run of consecutive numbers; true if
  //! anything was written.
  //! `pinnedToo`: the blocks cursors hold as well, so that nothing is left to write later.
  bool FlushBlocks(bool pinnedToo = false);
  //! Returns every cached block to the pool, modified or not; a pinned one stays valid until
  //! its release frees it.
  void DropCachedBlocks();
  //! Evicts clean unpinned blocks until the cache limit holds again.
  void TrimCache();
  //! Cuts the file after the header and resets the header to that of a new file.
  void EmptyBlocks();
  //! A hostile header's lowest numbers give -1, never an overflow.
  std::int32_t LastBlockNo() const { return NextBlockNo > 0 ? NextBlockNo - 1 : -1; }

  //! Data bytes of one block.
  std::size_t DataSize() const { return BlockSize - BlockHeaderSize; }
  std::size_t CachedCount() const { return Blocks.Count(); }
  std::size_t CacheCapacity() const { return Blocks.Capacity(); }
  std::size_t CacheLimit() const;
  //! The cached block `blockNo` without pinning or reading; null when not cached.
  TBlock* FindCached(std::int32_t blockNo) const { return Blocks.Find(std::uint32_t(blockNo)); }
  bool IsEncrypted() const;
  //! Raises `code` with the table and database names.
  [[noreturn]] void RaiseBlobError(TEngineErrorCode code) const;

  // Header values.
  std::int32_t ChangeCount = 0;
  std::uint8_t FormatVersion = BlobFormatVersion;
  std::int32_t FirstFreeBlock = 0;
  std::int32_t NextBlockNo = 1;
  bool HeaderChanged = false;

  //! Set before opening or creating; 0 means 512.
  std::uint16_t BlockSize = DefaultBlobBlockSize;
  std::int32_t ReadAheadBlocks = 1;
  struct TReadWindow {
    std::int32_t First = 0;
    std::int32_t Count = 0;
    bool Contains(std::int32_t blockNo) const { return blockNo >= First && blockNo - First < Count; }
  } ReadWindow;
  TBlobFileStats Stats;

private:
  friend struct TBlockCachePolicy;

  //! True when `blockNo` lies at or a few blocks after the end of the previous read: a reader
  //! going forward through blobs written one after another (the few for blocks freed between
  //! them). A random reader seldom lands there, so it seldom pays for a read-ahead.
  bool ContinuesLastRead(std::int32_t blockNo) const {
    return LastReadEnd > 0 && blockNo >= LastReadEnd && blockNo - LastReadEnd < BlobReadOnGap;
  }

  const TSessionSettings& Settings() const;
  //! Fixes the block size and derives the read-ahead and the cache limit.
  void Configure();
  void LoadHeader(const std::uint8_t* stored);
  //! A new cached block `blockNo`, zeroed, the most recent.
  TBlock& AddZeroedBlock(std::int32_t blockNo);
  //! Reads `count` blocks from `first` in one transfer and keeps them as the last read; with
  //! `cacheRun` they are cached too and block `first` is returned pinned. `complete`: the
  //! blocks read whole (0 when the read did not reach block `first`).
  TBlock* ReadBlocks(std::int32_t first, std::int32_t count, bool cacheRun, std::int32_t& complete);
  //! Caches block `blockNo` from the blocks of the last read. REQUIRES: AheadStored(blockNo).
  TBlock& CacheAhead(std::int32_t blockNo);
  //! Blocks a miss of `blockNo` reads.
  std::int32_t MissReadCount(TCursorServices* cursor, std::int32_t blockNo, std::int32_t readAhead,
                             bool readAheadAllowed, bool forCursorRecord) const;
  //! Block `blockNo` as stored (descrambled) among the blocks of the last read, or null.
  const std::uint8_t* AheadStored(std::int32_t blockNo) const {
    const std::int64_t at = std::int64_t(blockNo) - AheadFirst;
    return at >= 0 && at < AheadCount ? ReadArea.Data() + at * BlockSize : nullptr;
  }
  bool ShortReadAccepted() const;

  TBlockCache Blocks{*this};
  //! The block after the last one the previous read transferred; 0 before the first read.
  std::int32_t LastReadEnd = 0;
  TTransferArea ReadArea;
  TTransferArea WriteArea;
  //! The blocks of the last read, kept in ReadArea descrambled until any write, drop or new
  //! read, or the end of the owner's last lock.
  std::int32_t AheadFirst = 0;
  std::int32_t AheadCount = 0;
};

//! Releases a pinned block when it goes out of scope.
class TBlockPin {
public:
  TBlockPin(TBlobFile& file, TBlock* block) : File(file), Block(block) {}
  ~TBlockPin() { Reset(); }
  TBlockPin(const TBlockPin&) = delete;
  TBlockPin& operator=(const TBlockPin&) = delete;
  TBlock* operator->() const { return Block; }
  TBlock* Get() const { return Block; }
  //! Gives up the block without releasing it.
  TBlock* Detach() {
    TBlock* block = Block;
    Block = nullptr;
    return block;
  }
  //! Releases the held block (if any) and holds `block`.
  void Reset(TBlock* block = nullptr) {
    if (Block != nullptr) File.ReleaseBlock(Block);
    Block = block;
  }

private:
  TBlobFile& File;
  TBlock* Block;
};

}  // namespace korvel::storage
