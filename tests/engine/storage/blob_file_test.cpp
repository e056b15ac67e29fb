/*
 * Exercises the block file under the blobs: its header, the block cache with pins and eviction,
 * the free list, read-ahead and the detection of changes by other writers. A block is obtained
 * pinned from GetBlock or AllocateBlock, used, and given back with ReleaseBlock; changes stay in
 * the cache until they are flushed. Many tests therefore commit and then drop the cache, so that
 * the next access has to read the file. Stats counts the transfers, which is how tests tell one
 * large read or write from several small ones.
 */
#include "engine/storage/blob_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "blob_test_support.h"
#include "engine/values/byte_order.h"
#include "engine/storage/scramble.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel::storage {
namespace {

using test_support::Catch;
using testing::Pattern;

class BlobFileTest : public testing::BlobFileFixture {
protected:
  //! The file's bytes as stored, read through a handler of its own.
  std::vector<std::uint8_t> RawBytes(TBlobFile& file) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.GetSize()));
    file.ReadAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return bytes;
  }
  //! Appends `count` blocks numbered from NextBlockNo, each filled with its own number.
  void AppendBlocks(TBlobFile& file, int count) {
    for (int i = 0; i < count; ++i) {
      TBlock* block = nullptr;
      // Asking for the number just past the last block appends that block and moves NextBlockNo on
      // by one.
      ASSERT_TRUE(file.GetBlock(nullptr, file.NextBlockNo, block));
      // The number is cut to one byte, so fills tell blocks apart only up to number 255.
      std::vector<std::uint8_t> fill(file.DataSize(), static_cast<std::uint8_t>(block->BlockNo));
      block->WriteData(0, fill.size(), fill.data());
      file.ReleaseBlock(block);
    }
  }
  std::uint8_t FirstDataByte(TBlobFile& file, std::int32_t blockNo) {
    TBlock* block = nullptr;
    EXPECT_TRUE(file.GetBlock(nullptr, blockNo, block));
    // Copied out before the release, because an unpinned block may be recycled.
    std::uint8_t byte = block->Data()[0];
    file.ReleaseBlock(block);
    return byte;
  }
};

TEST_F(BlobFileTest, HeaderIsStoredByteForByte) {
  auto file = Create();
  file->WriteHeader();
  auto raw = RawBytes(*file);
  ASSERT_EQ(raw.size(), BlobHeaderSize);
  EXPECT_EQ(LoadLE<std::int32_t>(&raw[BlobChangeCountOffset]), 1);
  EXPECT_EQ(raw[BlobFormatVersionOffset], 5);
  EXPECT_EQ(LoadLE<std::int32_t>(&raw[BlobFirstFreeBlockOffset]), 0);
  EXPECT_EQ(LoadLE<std::int32_t>(&raw[BlobNextBlockNoOffset]), 1);
  // The stored flag is the one that stood when the header was written: 1 on this first write, 0 on
  // the forced write below, because writing clears HeaderChanged.
  EXPECT_EQ(raw[BlobHeaderChangedOffset], 1);
  // Clears the bytes known to be non-zero, so the next check proves that everything else in the
  // header is zero. One byte per field is enough while the values are below 256.
  raw[BlobChangeCountOffset] = raw[BlobFormatVersionOffset] = raw[BlobNextBlockNoOffset] = raw[17] = 0;
  EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(Table.Written);
  EXPECT_FALSE(file->HeaderChanged);

  file->WriteHeader();  // unchanged and not forced: nothing written
  EXPECT_EQ(LoadLE<std::int32_t>(&RawBytes(*file)[0]), 1);
  // A forced write counts as a change even when no field differs, so the change count goes from 1
  // to 2.
  file->WriteHeader(true);
  raw = RawBytes(*file);
  EXPECT_EQ(LoadLE<std::int32_t>(&raw[BlobChangeCountOffset]), 2);
  EXPECT_EQ(raw[BlobHeaderChangedOffset], 0);
}

TEST_F(BlobFileTest, VerifyHeaderRefusesImplausibleValues) {
  struct Case {
    std::uint8_t version;
    std::int32_t firstFree;
    std::int32_t nextBlockNo;
    TEngineErrorCode expected;
  };
  // The version must be exactly 5, NextBlockNo at least 1, and FirstFreeBlock either 0 or the
  // number of an existing block, so 3 is fine with NextBlockNo 4 but 4 is not. The INT32_MIN rows
  // catch a check that computes NextBlockNo - 1: that would overflow, and a wrapped result of
  // INT32_MAX would let any free block pass.
  const Case cases[] = {
      {5, 0, 1, KORVEL_NONE},          {5, 3, 4, KORVEL_NONE},          {5, 0, 9, KORVEL_NONE},
      {4, 0, 1, KORVEL_OLDVERSION},    {6, 3, 4, KORVEL_OLDVERSION},    {5, 1, 1, KORVEL_HEADERCORRUPT},
      {5, 4, 4, KORVEL_HEADERCORRUPT}, {5, -1, 4, KORVEL_HEADERCORRUPT}, {5, 0, 0, KORVEL_HEADERCORRUPT},
      {5, 0, -7, KORVEL_HEADERCORRUPT}, {5, 0, INT32_MIN, KORVEL_HEADERCORRUPT}, {5, 3, INT32_MIN, KORVEL_HEADERCORRUPT},
  };
  auto file = Create();
  for (const Case& c : cases) {
    file->FormatVersion = c.version;
    file->FirstFreeBlock = c.firstFree;
    file->NextBlockNo = c.nextBlockNo;
    if (c.expected == KORVEL_NONE) {
      EXPECT_NO_THROW(file->VerifyHeader());
      continue;
    }
    auto error = Catch([&] { file->VerifyHeader(); });
    EXPECT_EQ(error.ErrorCode(), c.expected) << int(c.version) << " " << c.firstFree << " " << c.nextBlockNo;
    // The error names the table and database, not just the code, so that a user can tell which
    // file is damaged.
    EXPECT_EQ(error.ErrorTableName(), "Predmety");
    EXPECT_EQ(error.ErrorDatabaseName(), "DB");
  }
  file->NextBlockNo = 1;
  file->FirstFreeBlock = 0;
}

TEST_F(BlobFileTest, CheckForChangesSeesAnotherWriter) {
  // The creating handler is gone after this statement; the two opened below find the contents it
  // left.
  Create()->WriteHeader();
  auto reader = Open();
  auto writer = Open();
  EXPECT_FALSE(reader->CheckForChanges());
  AppendBlocks(*writer, 2);
  Commit(*writer);
  // The reader's change count is behind the file's, so it takes over the new header, including
  // NextBlockNo. With the counts equal again, the second call finds nothing.
  EXPECT_TRUE(reader->CheckForChanges());
  EXPECT_EQ(reader->NextBlockNo, 3);
  EXPECT_EQ(reader->ChangeCount, writer->ChangeCount);
  EXPECT_FALSE(reader->CheckForChanges());
  EXPECT_EQ(FirstDataByte(*reader, 2), 2);
}

TEST_F(BlobFileTest, ChangeCountWrapsAtItsLargestValue) {
  auto file = Create();
  // Adding 1 to INT32_MAX in signed arithmetic is undefined in C++, so both ways of raising the
  // count have to wrap explicitly.
  file->ChangeCount = INT32_MAX;
  file->WriteHeader(true);
  EXPECT_EQ(LoadLE<std::int32_t>(&RawBytes(*file)[BlobChangeCountOffset]), INT32_MIN);
  file->ChangeCount = INT32_MAX;
  file->MarkChanged();
  EXPECT_EQ(file->ChangeCount, INT32_MIN);
}

TEST_F(BlobFileTest, BlockNumbersOutsideTheFileAreCorrupt) {
  auto file = Create();
  AppendBlocks(*file, 3);
  TBlock* block = nullptr;
  // With three blocks NextBlockNo is 4. Numbers 0 and below never name a block, and 5 would leave
  // a gap; only 4 is accepted beyond the existing blocks, as an append.
  EXPECT_EQ(Catch([&] { file->GetBlock(nullptr, 0, block); }).ErrorCode(), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(Catch([&] { file->GetBlock(nullptr, -4, block); }).ErrorCode(), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(Catch([&] { file->GetBlock(nullptr, 5, block); }).ErrorCode(), KORVEL_MEMOCORRUPT);
  ASSERT_TRUE(file->GetBlock(nullptr, 4, block));
  EXPECT_EQ(block->PinCount, 1);
  EXPECT_EQ(file->NextBlockNo, 5);
  EXPECT_EQ(file->LastBlockNo(), 4);
  file->ReleaseBlock(block);
}

TEST_F(BlobFileTest, FileIsFullAtFourBillionBytes) {
  for (std::uint16_t blockSize : {std::uint16_t{512}, std::uint16_t{4096}}) {
    auto file = Create("FULL" + std::to_string(blockSize) + ".BLB", blockSize);
    // The last block that still fits behind the header; the division drops a partial block.
    // Setting NextBlockNo by hand reaches the limit without writing gigabytes.
    const std::int32_t lastAllowed = static_cast<std::int32_t>((MaxBlobFileSize - 512) / blockSize);
    file->NextBlockNo = lastAllowed;
    TBlock* block = nullptr;
    ASSERT_TRUE(file->GetBlock(nullptr, lastAllowed, block));
    file->ReleaseBlock(block);
    // The free list is empty, so AllocateBlock has to append and hits the limit. The failed
    // attempt must leave NextBlockNo where it was.
    auto error = Catch([&] { file->AllocateBlock(nullptr); });
    EXPECT_EQ(error.ErrorCode(), KORVEL_TABLEFULL);
    EXPECT_EQ(error.ErrorTableName(), "Predmety");
    EXPECT_EQ(file->NextBlockNo, lastAllowed + 1);
    file->DropCachedBlocks();  // never write near 4 GB
  }
}

TEST_F(BlobFileTest, ReadAheadAndCacheLimitFollowTheBlockSize) {
  struct Case {
    std::uint16_t blockSize;
    std::int32_t readAhead;
    std::size_t cacheLimit;
  };
  // Read-ahead covers 16384 bytes and the cache 32768, each divided by the block size but never
  // below one block. 4096 gives 4 and 8, while 60000 gives 1 and 1. A block size of 0 selects 512.
  const Case cases[] = {{0, 32, 64}, {512, 32, 64}, {4096, 4, 8}, {16384, 1, 2}, {32768, 1, 1}, {60000, 1, 1}};
  int n = 0;
  for (const Case& c : cases) {
    auto file = Create("SIZES" + std::to_string(n++) + ".BLB", c.blockSize);
    EXPECT_EQ(file->BlockSize, c.blockSize == 0 ? 512 : c.blockSize);
    EXPECT_EQ(file->ReadAheadBlocks, c.readAhead) << c.blockSize;
    EXPECT_EQ(file->CacheLimit(), c.cacheLimit) << c.blockSize;
  }
  Table.SessionSettings.MaxBlobBufferBytes = 1 << 20;
  // The bytes alone would allow 1048576 / 512 = 2048 blocks; the lower of the two limits applies.
  Table.SessionSettings.MaxBlobBufferCount = 10;
  EXPECT_EQ(Create("COUNT.BLB")->CacheLimit(), 10u);
  auto tiny = std::make_unique<TBlobFile>(&Table);
  tiny->FileName = Path("TINY.BLB");
  tiny->InMemory = true;
  // 18 bytes is just the block header, which would leave no room for data, so creating the file is
  // refused.
  tiny->BlockSize = 18;
  EXPECT_EQ(Catch([&] { tiny->CreateFile(); }).ErrorCode(), KORVEL_HEADERCORRUPT);
}

TEST_F(BlobFileTest, EvictionNeverDropsPinnedOrModifiedBlocks) {
  Table.SessionSettings.MaxBlobBufferBytes = 1024;  // two blocks
  auto file = Create();
  AppendBlocks(*file, 6);
  Commit(*file);
  file->DropCachedBlocks();

  TBlock* pinned = nullptr;
  TBlock* modified = nullptr;
  ASSERT_TRUE(file->GetBlock(nullptr, 1, pinned));
  ASSERT_TRUE(file->GetBlock(nullptr, 2, modified));
  modified->WriteData(0, 1, "M");
  file->ReleaseBlock(modified);

  // Inside a transaction nothing may be flushed, so the cache grows instead.
  Table.TransactionLock = true;
  // Neither cached block can give way: 1 is pinned and 2 may not be written. The pointers compared
  // below must stay valid, so growing the cache may not move existing blocks.
  EXPECT_EQ(FirstDataByte(*file, 3), 3);
  EXPECT_EQ(file->CacheCapacity(), 2 + BlobCacheGrowth);
  EXPECT_EQ(file->FindCached(1), pinned);
  EXPECT_EQ(file->FindCached(2), modified);
  EXPECT_TRUE(modified->Modified);

  // Outside one the modified block is written back first and only then recycled.
  Table.TransactionLock = false;
  // Brings the cache back to its limit of two. From here on `modified` must not be used, since its
  // block may hold other data or be gone.
  file->TrimCache();
  EXPECT_EQ(file->CachedCount(), 2u);
  EXPECT_EQ(file->FindCached(1), pinned);
  // With block 1 pinned, these three reads have to share what room is left, which forces recycling
  // around the pin.
  for (std::int32_t b = 4; b <= 6; ++b) EXPECT_EQ(FirstDataByte(*file, b), b);
  EXPECT_EQ(file->FindCached(1), pinned);
  EXPECT_EQ(pinned->PinCount, 1);
  file->ReleaseBlock(pinned);
  file->DropCachedBlocks();
  // The cache was just dropped, so 'M' can only come from the file and proves the write-back.
  EXPECT_EQ(FirstDataByte(*file, 2), 'M');
}

TEST_F(BlobFileTest, FlushWritesEachRunOfBlocksWithOneWrite) {
  auto file = Create();
  AppendBlocks(*file, 6);
  Commit(*file);
  file->DropCachedBlocks();
  // Block 4 stays unmodified and splits the changed blocks into the runs 1 to 3 and 5 to 6, hence
  // two writes.
  for (std::int32_t b : {1, 2, 3, 5, 6}) {
    TBlock* block = nullptr;
    ASSERT_TRUE(file->GetBlock(nullptr, b, block));
    block->WriteData(0, 1, "W");
    file->ReleaseBlock(block);
  }
  const auto writes = file->Stats.Writes;
  EXPECT_TRUE(file->FlushBlocks());
  EXPECT_EQ(file->Stats.Writes - writes, 2u);
  // Returns false when there is nothing to write, which shows that the first flush cleared the
  // Modified marks.
  EXPECT_FALSE(file->FlushBlocks());
  file->DropCachedBlocks();
  for (std::int32_t b = 1; b <= 6; ++b) EXPECT_EQ(FirstDataByte(*file, b), b == 4 ? 4 : 'W') << b;
}

TEST_F(BlobFileTest, AMissReadsAheadInOneTransfer) {
  auto file = Create();
  const std::size_t blocks = 40;
  auto bytes = Pattern(blocks * file->DataSize());
  auto blob = Store(*file, bytes, 7);
  Commit(*file);
  file->DropCachedBlocks();
  // Starts the counters afresh so that only the transfers of the Load below are counted.
  file->Stats = {};
  EXPECT_EQ(Load(*file, blob.FirstBlock, 7), bytes);
  // The first block alone (its length is not known before), then 32 and 7 blocks.
  EXPECT_EQ(file->Stats.Reads, 3u);
}

TEST_F(BlobFileTest, ACursorReadingOnReadsTheNextBlobsAheadOnlyWhenTheReadContinues) {
  auto file = Create();
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::int32_t stamp = 1; stamp <= 100; ++stamp) {
    contents.push_back(Pattern(100 + stamp, static_cast<std::uint8_t>(stamp)));
    // Blob n sits in block n with stamp n. The read helper relies on this when it uses one number
    // for both.
    ASSERT_EQ(Store(*file, contents.back(), stamp).FirstBlock, stamp);  // one block each, in order
  }
  Commit(*file);
  file->DropCachedBlocks();
  test_support::TCursorStandIn cursor;
  cursor.Estimate = 8;  // this record and the 7 after it
  auto read = [&](std::int32_t blob, bool ofCursorRecord = true) {
    TBlobBuffer buffer;
    buffer.Cursor = &cursor;
    buffer.OfCursorRecord = ofCursorRecord;
    buffer.FirstBlock = buffer.BlobStamp = blob;
    buffer.ReadFrom(*file);
    EXPECT_EQ(buffer.Data, contents[static_cast<std::size_t>(blob - 1)]) << blob;
  };
  // Reads is a running total, so a step that repeats the previous total was served from the cache.
  // Blob 2 follows 1 and fetches 2 to 9, so 3 and 9 cost nothing and 10 fetches 10 to 17. Blob 5
  // is a cache hit and does not break the sequence: 18 comes right after the last transfer and
  // fetches 18 to 25. Blob 60 is read alone, and 61 then fetches 61 to 68.
  struct TStep {
    std::int32_t Blob;
    std::uint64_t Reads;  // transfers so far
    bool OfCursorRecord = true;
  };
  // The first read has nothing to continue; the next ones read on for the 7 records that follow;
  // a jump back or far ahead, a blob not of the cursor's record, or a cursor at its last record
  // reads one block only.
  const TStep steps[] = {{1, 1},  {2, 2},  {3, 2},  {9, 2},  {10, 3}, {17, 3}, {5, 3},  {18, 4},
                         {25, 4}, {60, 5}, {61, 6}, {68, 6}, {40, 7}, {41, 8, false}, {42, 9}};
  for (const TStep& step : steps) {
    // An estimate of 1 means that the cursor has no further record, so 42 is read alone although
    // it follows 41.
    if (step.Blob == 42) cursor.Estimate = 1;
    read(step.Blob, step.OfCursorRecord);
    EXPECT_EQ(file->Stats.Reads, step.Reads) << step.Blob;
  }
  // Read-ahead from 61 ends at 68, the eighth record, and neither 41 nor 42 read on to 43.
  EXPECT_EQ(file->FindCached(69), nullptr);
  EXPECT_EQ(file->FindCached(43), nullptr);
}

TEST_F(BlobFileTest, BlocksReadAheadForACursorKeepWhatThisProcessChanged) {
  auto file = Create();
  for (std::int32_t stamp = 1; stamp <= 10; ++stamp) Store(*file, Pattern(50), stamp);
  Commit(*file);
  file->DropCachedBlocks();
  // Block 4 changed in memory but not written back; block 11 appended and not yet on disk.
  TBlock* block = nullptr;
  ASSERT_TRUE(file->GetBlock(nullptr, 4, block));
  block->WriteData(0, 1, "C");
  file->ReleaseBlock(block);
  ASSERT_TRUE(file->GetBlock(nullptr, file->NextBlockNo, block));
  block->SetBlobStamp(11);
  file->ReleaseBlock(block);

  test_support::TCursorStandIn cursor;
  cursor.Estimate = 20;
  // Blob 2 is read alone, having nothing to continue; blob 3 then reads ahead across block 4 and
  // up to the end of the file.
  for (std::int32_t blob : {2, 3}) {
    TBlobBuffer buffer;
    buffer.Cursor = &cursor;
    buffer.OfCursorRecord = true;
    buffer.FirstBlock = buffer.BlobStamp = blob;
    buffer.ReadFrom(*file);
    EXPECT_EQ(buffer.Data, Pattern(50));
  }
  // Shows that the read-ahead really passed over block 4; without this the checks below would
  // prove nothing.
  ASSERT_NE(file->FindCached(10), nullptr);
  // The older bytes from the file must not replace a block that is already cached, or the unsaved
  // change would be lost.
  EXPECT_EQ(file->FindCached(4)->Data()[0], 'C');
  EXPECT_TRUE(file->FindCached(4)->Modified);
  EXPECT_EQ(file->FindCached(11)->BlobStamp(), 11);
  // A block read ahead is checked when it is used, as one read alone would be.
  TBlobBuffer foreign;
  foreign.Cursor = &cursor;
  // Block 7 is already cached with stamp 7, so a reference with stamp 8 must fail without any
  // read.
  foreign.FirstBlock = 7;
  foreign.BlobStamp = 8;
  EXPECT_EQ(Catch([&] { foreign.ReadFrom(*file); }).ErrorCode(), KORVEL_KEYORRECDELETED);
}

TEST_F(BlobFileTest, FreedBlocksAreReusedLastFirst) {
  auto file = Create();
  TBlock* blocks[3];
  for (auto*& block : blocks) block = file->AllocateBlock(nullptr);
  EXPECT_EQ(blocks[2]->BlockNo, 3);
  // Each freed block becomes the head of the list and links to the previous head, so freeing 1 and
  // then 3 gives 3, 1, 0. Block 2 stays in use.
  file->FreeBlock(blocks[0]);
  file->FreeBlock(blocks[2]);
  EXPECT_EQ(file->FirstFreeBlock, 3);
  EXPECT_EQ(blocks[2]->NextBlock(), 1);
  EXPECT_EQ(blocks[0]->NextBlock(), 0);
  // FreeBlock does not release the pin; the caller still has to.
  for (auto* block : blocks) file->ReleaseBlock(block);
  std::int32_t order[3];
  for (auto& no : order) {
    TBlock* block = file->AllocateBlock(nullptr);
    // The link into the free list must be cleared on allocation, or the new owner's chain would
    // run on into free blocks.
    EXPECT_EQ(block->NextBlock(), 0);
    EXPECT_EQ(block->PinCount, 1);
    no = block->BlockNo;
    file->ReleaseBlock(block);
  }
  EXPECT_EQ(order[0], 3);
  EXPECT_EQ(order[1], 1);
  EXPECT_EQ(order[2], 4);
  EXPECT_EQ(file->FirstFreeBlock, 0);
}

TEST_F(BlobFileTest, FreeChainRepairsForeignStampsOnlyWhenAsked) {
  auto file = Create();
  auto blob = Store(*file, Pattern(3 * file->DataSize()), 10);
  ASSERT_EQ(file->LastBlockNo(), 3);
  TBlock* middle = nullptr;
  ASSERT_TRUE(file->GetBlock(nullptr, 2, middle));
  middle->SetBlobStamp(99);
  file->ReleaseBlock(middle);

  std::int32_t first = blob.FirstBlock;
  // The foreign stamp is met only at block 2, yet block 1 must not be freed either: `first` and
  // the free list stay as they were.
  EXPECT_EQ(Catch([&] { file->FreeChain(nullptr, first, 10, false); }).ErrorCode(), KORVEL_MEMOCORRUPT);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(file->FirstFreeBlock, 0);

  // The repairing call restamps block 2 with 10 and frees 1, 2, 3 in chain order, so the list
  // starts at 3. `first` is set to 0, which makes the last call below a no-op.
  file->FreeChain(nullptr, first, 10, true);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(file->FirstFreeBlock, 3);
  EXPECT_EQ(file->FindCached(3)->NextBlock(), 2);
  EXPECT_EQ(file->FindCached(2)->NextBlock(), 1);
  EXPECT_EQ(file->FindCached(1)->NextBlock(), 0);
  EXPECT_EQ(file->FindCached(2)->BlobStamp(), 10);
  for (std::int32_t b = 1; b <= 3; ++b) EXPECT_EQ(file->FindCached(b)->PinCount, 0);
  file->FreeChain(nullptr, first, 10, false);  // nothing to free
}

TEST_F(BlobFileTest, FreeChainRefusesBrokenLinks) {
  struct Case {
    const char* name;
    std::int32_t lastLink;
  };
  // The links are set on block 3, the last one. Even the repairing mode used here mends only
  // stamps; a bad link is refused, and the pins taken on the way are given back.
  for (const Case& c : {Case{"loop", 1}, Case{"self loop", 3}, Case{"past the end", 9}, Case{"negative", -3}}) {
    auto file = Create(std::string("BROKEN") + c.name + ".BLB");
    auto blob = Store(*file, Pattern(3 * file->DataSize()), 10);
    file->FindCached(3)->SetNextBlock(c.lastLink);
    std::int32_t first = blob.FirstBlock;
    EXPECT_EQ(Catch([&] { file->FreeChain(nullptr, first, 10, true); }).ErrorCode(), KORVEL_MEMOCORRUPT) << c.name;
    for (std::int32_t b = 1; b <= 3; ++b) EXPECT_EQ(file->FindCached(b)->PinCount, 0) << c.name;
  }
}

TEST_F(BlobFileTest, EncryptedFileRoundTripsAndIsScrambledOnDisk) {
  const std::string text = "Старинная монета, серебро; lent to Ivanov since 2021. ";
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < 3000) bytes.insert(bytes.end(), text.begin(), text.end());
  // Each stored block is longer than one repetition of the text, so an unscrambled file is bound
  // to contain it whole.
  auto contains = [&](const std::string& disk) { return disk.find(text) != std::string::npos; };

  // The plain run proves that the search does find the text, which gives the encrypted run's
  // negative result its meaning.
  for (bool encrypted : {false, true}) {
    Table.Encrypted = encrypted;
    const std::string name = encrypted ? "SECRET.BLB" : "PLAIN.BLB";
    std::int32_t first = 0;
    {
      auto file = Create(name, 512, true);
      first = Store(*file, bytes, 42).FirstBlock;
      Commit(*file);
    }
    const std::string disk = ReadDiskFile(name);
    EXPECT_EQ(contains(disk), !encrypted);
    std::vector<std::uint8_t> header(disk.begin(), disk.begin() + BlobHeaderSize);
    // The header is scrambled like the data, so its fields can be read only after this.
    if (encrypted) DescrambleBuffer(header.data(), header.size(), DataSeeds);
    EXPECT_EQ(header[BlobFormatVersionOffset], 5);
    // The text is 76 bytes, repeated 40 times to 3040, which takes seven blocks and leaves 8 as
    // the next number.
    EXPECT_EQ(LoadLE<std::int32_t>(&header[BlobNextBlockNoOffset]), 8);
    auto file = Open(name, 512, true);
    EXPECT_NO_THROW(file->VerifyHeader());
    EXPECT_EQ(Load(*file, first, 42), bytes);
  }
}

TEST_F(BlobFileTest, EmptyBlocksLeavesOnlyTheHeader) {
  auto file = Create("EMPTY.BLB", 512, true);
  Store(*file, Pattern(2000), 3);
  Commit(*file);
  file->EmptyBlocks();
  EXPECT_EQ(file->CachedCount(), 0u);
  // EmptyBlocks resets the fields in memory; writing the header makes the reopened file see
  // NextBlockNo 1 as well.
  file->WriteHeader();
  EXPECT_EQ(file->NextBlockNo, 1);
  EXPECT_EQ(file->FirstFreeBlock, 0);
  EXPECT_EQ(ReadDiskFile("EMPTY.BLB").size(), BlobHeaderSize);
  file->CloseFile();
  EXPECT_EQ(Open("EMPTY.BLB", 512, true)->NextBlockNo, 1);
}

TEST_F(BlobFileTest, AMissLetsTheCursorResynchroniseFirst) {
  auto file = Create();
  auto bytes = Pattern(1500);
  auto blob = Store(*file, bytes, 5);
  Commit(*file);
  file->DropCachedBlocks();
  test_support::TCursorStandIn cursor;
  // Stands for what a cursor does on finding another writer's change: it throws away the cached
  // blocks, which may be out of date.
  cursor.DropCaches = [&] { file->DropCachedBlocks(); };
  cursor.ChangesToReport = 1;
  TBlock* block = nullptr;
  // False means that the cursor found a change and no block was handed out; the caller has to
  // start again from its reference.
  EXPECT_FALSE(file->GetBlock(&cursor, 1, block));
  EXPECT_EQ(block, nullptr);
  // The call above used up the reported change. This one is met inside Load, which has to retry by
  // itself.
  cursor.ChangesToReport = 1;
  EXPECT_EQ(Load(*file, blob.FirstBlock, 5, &cursor), bytes);
  EXPECT_GE(cursor.Misses, 3);  // the refused one, its retry, and the read-ahead of the rest

  Table.SessionSettings.StrictChangeDetection = true;  // the cursor checked at the start already
  file->DropCachedBlocks();
  cursor.Misses = 0;
  EXPECT_EQ(Load(*file, blob.FirstBlock, 5, &cursor), bytes);
  // In strict mode a miss goes straight to the file without asking the cursor.
  EXPECT_EQ(cursor.Misses, 0);
}

TEST_F(BlobFileTest, AChangeFoundInTheMiddleOfAChainRestartsTheReadAndLeavesNoPin) {
  auto file = Create();
  // Takes blocks 1 to 40, so the blob under test starts at 41 and fills three blocks exactly.
  Store(*file, Pattern(40 * 494), 1);
  const std::vector<std::uint8_t> bytes = Pattern(3 * 494, 9);
  const TBlobBuffer blob = Store(*file, bytes, 2);
  Commit(*file);
  // The chain's first block alone stays cached, and the pool is full: what a drop takes out of
  // the cache is freed, not kept.
  TBlock* first = nullptr;
  // Touching the block makes it the one that the trim below leaves in the cache.
  ASSERT_TRUE(file->GetBlock(nullptr, blob.FirstBlock, first));
  file->ReleaseBlock(first);
  Table.SessionSettings.MaxBlobBufferBytes = 512;  // a cache limit of one block
  file->TrimCache();
  ASSERT_EQ(file->CachedCount(), 1u);
  ASSERT_NE(file->FindCached(blob.FirstBlock), nullptr);

  // The next block misses while the first is pinned, and the miss finds another writer's change.
  test_support::TCursorStandIn cursor;
  cursor.DropCaches = [&] { file->DropCachedBlocks(); };
  cursor.ChangesToReport = 1;
  EXPECT_EQ(Load(*file, blob.FirstBlock, 2, &cursor), bytes);
  // Confirms that the miss did report the change, so the correct bytes come from a restarted read.
  EXPECT_EQ(cursor.ChangesToReport, 0);
  // A reader copies each block out before it asks for the next: none stays pinned.
  for (std::int32_t b = blob.FirstBlock; b < blob.FirstBlock + 3; ++b)
    if (const TBlock* block = file->FindCached(b)) {
      EXPECT_EQ(block->PinCount, 0);
    }
}

// A blob file whose next write fails, as on a full disk.
class TFailingBlobFile final : public TBlobFile {
public:
  using TBlobFile::TBlobFile;
  void WriteBuffer(const void* buffer, std::int64_t length) override {
    if (FailNextWrite) {
      // Cleared before raising, since the exception leaves the function; only one write fails and
      // the next goes through.
      FailNextWrite = false;
      RaiseEngineError(KORVEL_WRITEERR);
    }
    TBlobFile::WriteBuffer(buffer, length);
  }
  bool FailNextWrite = false;
};

TEST_F(BlobFileTest, BlocksAFailedWriteLeftBehindAreWrittenByTheNextFlush) {
  TFailingBlobFile file(&Table);
  file.FileName = Path("ITEMS.BLB");
  file.InMemory = true;
  file.CreateFile();
  AppendBlocks(file, 3);
  // With the header already written, the write that fails next is the one for the blocks.
  file.WriteHeader();
  file.FailNextWrite = true;
  EXPECT_EQ(test_support::CodeOf([&] { file.FlushBlocks(); }), KORVEL_WRITEERR);
  // A block may lose its Modified mark only after its write succeeded, or a later flush would skip
  // it and lose the data.
  for (std::int32_t b = 1; b <= 3; ++b) EXPECT_TRUE(file.FindCached(b)->Modified) << b;

  EXPECT_TRUE(file.FlushBlocks());
  const std::vector<std::uint8_t> raw = RawBytes(file);
  ASSERT_EQ(raw.size(), BlobHeaderSize + 3 * 512);
  // Skips the file header, the blocks before b and b's own header, and finds the fill byte, which
  // equals the block number.
  for (std::size_t b = 1; b <= 3; ++b) EXPECT_EQ(raw[BlobHeaderSize + (b - 1) * 512 + BlockHeaderSize], b);
  EXPECT_FALSE(file.FlushBlocks());
}

TEST_F(BlobFileTest, AFileShorterThanItsHeaderSaysFailsToRead) {
  auto file = Create();
  AppendBlocks(*file, 3);
  Commit(*file);
  file->DropCachedBlocks();
  // Claims nine blocks while the file holds three, so block 6 passes the range check and fails
  // only in the read.
  file->NextBlockNo = 10;
  TBlock* block = nullptr;
  EXPECT_EQ(Catch([&] { file->GetBlock(nullptr, 6, block, 4, true); }).ErrorCode(), KORVEL_READERR);
  // Blocks read ahead beyond the end are only not cached.
  ASSERT_TRUE(file->GetBlock(nullptr, 2, block, 8, true));
  file->ReleaseBlock(block);
  EXPECT_NE(file->FindCached(3), nullptr);
  EXPECT_EQ(file->FindCached(4), nullptr);
}

TEST_F(BlobFileTest, AHeaderCutByAnotherProgramIsAReadError) {
  auto file = Create("ITEMS.BLB", 512, true);
  AppendBlocks(*file, 2);
  Commit(*file);
  EXPECT_FALSE(file->CheckForChanges());
  // Cuts the file behind the handler's back. The failed header read must surface as an error and
  // not pass for "no change".
  ASSERT_EQ(::truncate(Path("ITEMS.BLB").c_str(), 0), 0);
  EXPECT_EQ(Catch([&] { file->CheckForChanges(); }).ErrorCode(), KORVEL_READERR);
}

TEST_F(BlobFileTest, BlobsPersistAcrossCloseAndReopen) {
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> stored;
  {
    auto file = Create("KEEP.BLB", 1024, true);
    std::int32_t stamp = 1;
    // At block size 1024 a block holds 1006 bytes, so 1006 fits into one block and 1007 needs two.
    // 70000 bytes take 70.
    for (std::size_t size : {1u, 200u, 1006u, 1007u, 70000u}) {
      auto bytes = Pattern(size, static_cast<std::uint8_t>(stamp));
      stored.emplace_back(Store(*file, bytes, stamp++).FirstBlock, bytes);
    }
    Commit(*file);
  }
  auto file = Open("KEEP.BLB", 1024, true);
  EXPECT_NO_THROW(file->VerifyHeader());
  // Stamps were given from 1 upwards in storing order, so counting again matches each reference to
  // its own.
  std::int32_t stamp = 1;
  for (const auto& [first, bytes] : stored) EXPECT_EQ(Load(*file, first, stamp++), bytes);
  EXPECT_EQ(file->NextBlockNo, 1 + 1 + 1 + 1 + 2 + 70);
}

}  // namespace
}  // namespace korvel::storage
