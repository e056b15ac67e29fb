/*
 * Checks how a TBlobBuffer is stored as a chain of linked blocks in a TBlobFile and read back. A
 * test stores patterned bytes under a stamp, then loads them again or looks at the blocks left in
 * the file's cache. The first block's number and the stamp together form the reference to a blob;
 * when either no longer matches the file, or the chain is damaged, an engine error must come back
 * instead of wrong bytes. Expected block numbers are written out, so the order of the Store calls
 * matters.
 */
#include "engine/storage/blob_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blob_test_support.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel::storage {
namespace {

using test_support::Catch;
using testing::Pattern;

class BlobBufferTest : public testing::BlobFileFixture {
protected:
  void SetUp() override {
    BlobFileFixture::SetUp();
    File = Create();
  }
  //! The chain from `first` as block numbers.
  std::vector<std::int32_t> Chain(std::int32_t first) {
    std::vector<std::int32_t> chain;
    // Stops at link 0, and after 100 blocks so that a chain with a loop cannot hang the test.
    for (std::int32_t b = first; b != 0 && chain.size() < 100;) {
      chain.push_back(b);
      TBlock* block = nullptr;
      EXPECT_TRUE(File->GetBlock(nullptr, b, block));
      // The link is read while the block is still pinned; once released, the cache may recycle it.
      b = block->NextBlock();
      File->ReleaseBlock(block);
    }
    return chain;
  }
  // Takes no pin and reads nothing from the file, so it finds only blocks that are still cached.
  TBlock* Cached(std::int32_t blockNo) {
    TBlock* block = File->FindCached(blockNo);
    EXPECT_NE(block, nullptr) << blockNo;
    return block;
  }

  std::unique_ptr<TBlobFile> File;
};

// 18 of the 512 bytes go to the block's own header. 495 bytes therefore need two blocks, holding
// 494 and 1.
TEST_F(BlobBufferTest, ABlockHolds494BytesAtBlockSize512) {
  auto one = Store(*File, Pattern(494), 1);
  EXPECT_EQ(Chain(one.FirstBlock).size(), 1u);
  auto two = Store(*File, Pattern(495), 2);
  EXPECT_EQ(Chain(two.FirstBlock).size(), 2u);
  EXPECT_EQ(File->LastBlockNo(), 3);
  TBlock* first = Cached(two.FirstBlock);
  // The first block carries the length of the whole blob; the following one has 0 there but
  // repeats the stamp.
  EXPECT_EQ(first->BlobLength(), 495);
  EXPECT_EQ(first->UsedBytes(), 494);
  EXPECT_EQ(first->PrevBlock(), 0);
  TBlock* second = Cached(first->NextBlock());
  EXPECT_EQ(second->UsedBytes(), 1);
  EXPECT_EQ(second->BlobLength(), 0);
  EXPECT_EQ(second->PrevBlock(), two.FirstBlock);
  EXPECT_EQ(second->BlobStamp(), 2);
  EXPECT_EQ(Load(*File, two.FirstBlock, 2), Pattern(495));
}

TEST_F(BlobBufferTest, ReadingPastTheEndDeliversTheRest) {
  struct Case {
    std::uint32_t offset, count, delivered;
    TEngineErrorCode result;
  };
  // With 1000 bytes stored, a read of 100 at 990 delivers 1000 - 990 = 10 and reports the end.
  // Asking for 0 bytes at the end misses nothing, so it is no error.
  const Case cases[] = {
      {0, 1000, 1000, KORVEL_NONE}, {990, 10, 10, KORVEL_NONE},     {990, 100, 10, KORVEL_ENDOFBLOB},
      {999, 100, 1, KORVEL_ENDOFBLOB}, {1000, 1, 0, KORVEL_ENDOFBLOB}, {5000, 1, 0, KORVEL_ENDOFBLOB},
      {1000, 0, 0, KORVEL_NONE},
  };
  TBlobBuffer blob;
  auto bytes = Pattern(1000);
  blob.Write(0, 1000, bytes.data());
  for (const Case& c : cases) {
    // One byte more than asked for, so that out[c.delivered] exists even after a full read and
    // shows whether Read wrote too far.
    std::vector<std::uint8_t> out(c.count + 1, 0xEE);
    // A value no case expects, so Read has to set the count even when it delivers nothing.
    std::uint32_t read = 99;
    EXPECT_EQ(blob.Read(c.offset, c.count, out.data(), read), c.result) << c.offset << "+" << c.count;
    EXPECT_EQ(read, c.delivered);
    if (c.delivered > 0) {
      EXPECT_EQ(std::memcmp(out.data(), bytes.data() + c.offset, c.delivered), 0);
    }
    EXPECT_EQ(out[c.delivered], 0xEE);
  }
}

TEST_F(BlobBufferTest, WriteGrowsWithZerosAndTruncateCuts) {
  TBlobBuffer blob;
  // Writing at 10 into an empty buffer fills bytes 0 to 9 with zeros and gives a size of 10 + 3 =
  // 13.
  EXPECT_EQ(blob.Write(10, 3, "abc"), KORVEL_NONE);
  EXPECT_TRUE(blob.Modified);
  EXPECT_EQ(blob.Size(), 13);
  EXPECT_EQ(blob.Data[0], 0);
  EXPECT_EQ(blob.Data[12], 'c');
  blob.Modified = false;
  // Cutting to the present size changes nothing and so must not mark the blob as modified.
  EXPECT_EQ(blob.Truncate(13), KORVEL_NONE);
  EXPECT_FALSE(blob.Modified);
  EXPECT_EQ(blob.Truncate(20), KORVEL_NONE);
  EXPECT_EQ(blob.Data[19], 0);
  EXPECT_TRUE(blob.Modified);
  // In 32 bits this end would wrap round to 84 and look harmless. The refusal must also come
  // before the source is read, as "x" is far shorter than 100 bytes.
  EXPECT_EQ(blob.Write(0xFFFFFFF0u, 100, "x"), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(blob.Truncate(0x80000000u), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(blob.Size(), 20);
}

TEST_F(BlobBufferTest, TruncatedBlobIsStoredShort) {
  auto blob = Store(*File, Pattern(1000), 1);
  // 1000 bytes are stored as 494 + 494 + 12.
  ASSERT_EQ(Chain(blob.FirstBlock).size(), 3u);
  blob.Truncate(10);
  blob.WriteTo(*File, 2);
  EXPECT_EQ(blob.BlobStamp, 2);
  EXPECT_FALSE(blob.Modified);
  auto expected = Pattern(10);
  EXPECT_EQ(Load(*File, blob.FirstBlock, 2), expected);
  EXPECT_EQ(Chain(blob.FirstBlock).size(), 1u);
}

TEST_F(BlobBufferTest, ARewriteReusesItsOwnBlocksAndFreesTheRest) {
  auto other = Store(*File, Pattern(100), 1);    // block 1
  auto blob = Store(*File, Pattern(1400), 2);    // blocks 2, 3, 4
  ASSERT_EQ(Chain(blob.FirstBlock), (std::vector<std::int32_t>{2, 3, 4}));

  blob.Truncate(0);
  auto small = Pattern(300, 9);
  blob.Write(0, 300, small.data());
  blob.WriteTo(*File, 3);
  EXPECT_EQ(Chain(blob.FirstBlock), std::vector<std::int32_t>{2});
  // The surplus blocks are freed in chain order, 3 and then 4, each at the head of the free list.
  // The list uses the same NextBlock links as a blob and runs 4, 3, 0.
  EXPECT_EQ(File->FirstFreeBlock, 4);
  EXPECT_EQ(Cached(4)->NextBlock(), 3);
  EXPECT_EQ(Cached(3)->NextBlock(), 0);

  // The next blob takes the freed blocks before appending.
  auto next = Store(*File, Pattern(1400, 5), 4);
  EXPECT_EQ(Chain(next.FirstBlock), (std::vector<std::int32_t>{4, 3, 5}));
  EXPECT_EQ(File->FirstFreeBlock, 0);
  EXPECT_EQ(Load(*File, blob.FirstBlock, 3), small);
  EXPECT_EQ(Load(*File, next.FirstBlock, 4), Pattern(1400, 5));
  EXPECT_EQ(Load(*File, other.FirstBlock, 1), Pattern(100));

  // Growing again reuses the first block and appends after it.
  blob.Truncate(1000);
  blob.WriteTo(*File, 5);
  EXPECT_EQ(Chain(blob.FirstBlock), (std::vector<std::int32_t>{2, 6, 7}));
  for (std::int32_t b : Chain(blob.FirstBlock)) EXPECT_EQ(Cached(b)->BlobStamp(), 5);
}

TEST_F(BlobBufferTest, AnEmptyBlobFreesItsChainAndHasNoReference) {
  auto blob = Store(*File, Pattern(1000), 1);
  blob.Truncate(0);
  blob.WriteTo(*File, 2);
  EXPECT_EQ(blob.FirstBlock, 0);
  EXPECT_EQ(File->FirstFreeBlock, 3);
  EXPECT_TRUE(Load(*File, 0, 2).empty());
  TBlobBuffer none;
  none.WriteTo(*File, 3);  // an empty blob that never had blocks
  EXPECT_EQ(none.FirstBlock, 0);
}

TEST_F(BlobBufferTest, ABlobRewrittenBySomeoneElseIsGone) {
  auto blob = Store(*File, Pattern(1000), 1);
  TBlobBuffer reader;
  // The reader keeps the reference from before the rewrite. The rewrite reuses the same first
  // block but stamps it 2, and that mismatch is what gives the old reference away.
  reader.FirstBlock = blob.FirstBlock;
  reader.BlobStamp = blob.BlobStamp;
  blob.Write(0, 3, "new");
  blob.WriteTo(*File, 2);
  EXPECT_EQ(Catch([&] { reader.ReadFrom(*File); }).ErrorCode(), KORVEL_KEYORRECDELETED);
  // Nor may the stale copy overwrite the new blob.
  reader.Modified = true;
  reader.Data = Pattern(10);
  EXPECT_EQ(Catch([&] { reader.WriteTo(*File, 3); }).ErrorCode(), KORVEL_KEYORRECDELETED);
  EXPECT_EQ(Load(*File, blob.FirstBlock, 2)[0], 'n');
}

//! A change to a stored 3-block blob of stamp 7, and what reading it then reports.
struct TDamage {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*damage)(TBlobFile&);
  TEngineErrorCode expected;
};

TEST_F(BlobBufferTest, DamagedChainsReportTheirFault) {
  const TDamage cases[] = {
      {"loop", [](TBlobFile& f) { f.FindCached(3)->SetNextBlock(1); }, KORVEL_MEMOCORRUPT},
      {"self loop", [](TBlobFile& f) { f.FindCached(2)->SetNextBlock(2); }, KORVEL_MEMOCORRUPT},
      {"past the end", [](TBlobFile& f) { f.FindCached(2)->SetNextBlock(40); }, KORVEL_MEMOCORRUPT},
      {"negative link", [](TBlobFile& f) { f.FindCached(1)->SetNextBlock(-1); }, KORVEL_MEMOCORRUPT},
      {"foreign middle", [](TBlobFile& f) { f.FindCached(2)->SetBlobStamp(8); }, KORVEL_KEYORRECDELETED},
      {"chain too short", [](TBlobFile& f) { f.FindCached(2)->SetNextBlock(0); }, KORVEL_ENDOFBLOB},
      {"short block", [](TBlobFile& f) { f.FindCached(2)->SetUsedBytes(3); }, KORVEL_ENDOFBLOB},
      {"length too long", [](TBlobFile& f) { f.FindCached(1)->SetBlobLength(5000); }, KORVEL_ENDOFBLOB},
      {"length of 2 GB", [](TBlobFile& f) { f.FindCached(1)->SetBlobLength(INT32_MAX); }, KORVEL_ENDOFBLOB},
      {"negative length", [](TBlobFile& f) { f.FindCached(1)->SetBlobLength(-5); }, KORVEL_MEMOCORRUPT},
  };
  for (const TDamage& c : cases) {
    File = Create(std::string("DAMAGED ") + c.name + ".BLB");
    // Fills three blocks exactly. In the loop case all bytes are thus there by block 3, and its
    // link back to 1 must be reported all the same.
    auto blob = Store(*File, Pattern(3 * File->DataSize()), 7);
    ASSERT_EQ(blob.FirstBlock, 1);
    c.damage(*File);
    // The damage has to reach the file first, since dropping the cache would discard it.
    Commit(*File);
    File->DropCachedBlocks();  // read from the file, as another program would
    TBlobBuffer reader;
    reader.FirstBlock = 1;
    reader.BlobStamp = 7;
    EXPECT_EQ(Catch([&] { reader.ReadFrom(*File); }).ErrorCode(), c.expected) << c.name;
    for (std::int32_t b = 1; b <= File->LastBlockNo(); ++b)
      if (TBlock* block = File->FindCached(b)) {
        // An error in mid-chain must still release the block being read, or it could never be
        // evicted.
        EXPECT_EQ(block->PinCount, 0) << c.name;
      }
  }
}

TEST_F(BlobBufferTest, ABrokenReferenceIsCorrupt) {
  Store(*File, Pattern(100), 1);
  // 2 is the number the next appended block would get. Reading must report it as corrupt and not
  // append a block.
  for (std::int32_t first : {-1, 2, 1000}) {
    TBlobBuffer reader;
    reader.FirstBlock = first;
    reader.BlobStamp = 1;
    EXPECT_EQ(Catch([&] { reader.ReadFrom(*File); }).ErrorCode(), KORVEL_MEMOCORRUPT) << first;
  }
}

TEST_F(BlobBufferTest, ARewriteRefusesAnOldChainThatLoops) {
  auto blob = Store(*File, Pattern(3 * File->DataSize()), 7);
  Cached(3)->SetNextBlock(1);
  // Five blocks are needed but the old chain has three, so a rewrite that followed the loop would
  // come back to block 1 and overwrite its own data.
  blob.Data = Pattern(5 * File->DataSize());
  EXPECT_EQ(Catch([&] { blob.WriteTo(*File, 8); }).ErrorCode(), KORVEL_MEMOCORRUPT);
  for (std::int32_t b = 1; b <= File->LastBlockNo(); ++b) EXPECT_EQ(Cached(b)->PinCount, 0);
}

TEST_F(BlobBufferTest, LargeBlobsRoundTripThroughASmallCache) {
  // 4096 / 512 allows 8 cached blocks, far fewer than the blob has.
  Table.SessionSettings.MaxBlobBufferBytes = 4096;
  File = Create("LARGE.BLB");
  auto bytes = Pattern(300000);
  auto blob = Store(*File, bytes, 1);
  EXPECT_LE(File->CachedCount(), File->CacheLimit() + BlobCacheGrowth);
  Commit(*File);
  File->DropCachedBlocks();
  EXPECT_EQ(Load(*File, blob.FirstBlock, 1), bytes);
  blob.Data = Pattern(200000, 3);
  blob.WriteTo(*File, 2);
  Commit(*File);
  File->DropCachedBlocks();
  EXPECT_EQ(Load(*File, blob.FirstBlock, 2), Pattern(200000, 3));
  // Rounded up: 300000 bytes at 494 each take 608 blocks. The rewrite needs only 405 and reuses
  // the old ones, so the file does not grow.
  const std::int32_t blocks = static_cast<std::int32_t>((300000 + File->DataSize() - 1) / File->DataSize());
  EXPECT_EQ(File->LastBlockNo(), blocks);
}

}  // namespace
}  // namespace korvel::storage
