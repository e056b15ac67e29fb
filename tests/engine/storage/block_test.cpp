/*
 * Checks one TBlock at a time, in memory and with no blob file behind it: how many bytes reads and
 * writes count, when the block becomes modified, and which bytes Store puts out. Stored bytes also
 * go back through Load into a second TBlock, so both directions are held to the same layout. The
 * scrambled form is compared with the plain one after ScrambleBuffer has been run over it here.
 */
#include "engine/storage/block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blob_test_support.h"
#include "engine/values/byte_order.h"
#include "engine/storage/scramble.h"
#include "engine/test_support/engine_error_catch.h"

namespace korvel::storage {
namespace {

using test_support::Catch;

// The header takes 18 bytes, so a 512-byte block keeps 494 for data.
constexpr std::size_t Data512 = 512 - BlockHeaderSize;

TEST(BlockTest, ReadDataCopiesAtMostTheUsedBytes) {
  TBlock block(nullptr, Data512);
  auto bytes = testing::Pattern(100);
  block.WriteData(0, 100, bytes.data());
  EXPECT_EQ(block.UsedBytes(), 100);
  std::uint8_t out[Data512] = {};
  EXPECT_EQ(block.ReadData(0, Data512, out), 100u);
  EXPECT_EQ(std::memcmp(out, bytes.data(), 100), 0);
  // Reads stop at the used count, not at the size asked for: from 90 only 100 - 90 = 10 bytes
  // remain, and from 100 there are none, which gives 0 and no error.
  EXPECT_EQ(block.ReadData(90, 50, out), 10u);
  EXPECT_EQ(block.ReadData(100, 10, out), 0u);
}

TEST(BlockTest, CountsBeyondTheDataAreaAreInvalid) {
  TBlock block(nullptr, Data512);
  std::vector<std::uint8_t> big(Data512 + 1);
  EXPECT_EQ(Catch([&] { block.ReadData(0, Data512 + 1, big.data()); }).ErrorCode(), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(Catch([&] { block.WriteData(0, Data512 + 1, big.data()); }).ErrorCode(), KORVEL_INVALIDBLOBLEN);
  // The offset counts too: 10 + 494 = 504 is past the 494-byte area, although the length alone
  // would fit.
  EXPECT_EQ(Catch([&] { block.WriteData(10, Data512, big.data()); }).ErrorCode(), KORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(block.WriteData(0, Data512, big.data()), Data512);
  EXPECT_EQ(block.UsedBytes(), Data512);
}

TEST(BlockTest, HeaderValuesMarkModifiedOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    void (*set)(TBlock&, std::int32_t);
  };
  const Case cases[] = {
      {"PrevBlock", [](TBlock& b, std::int32_t v) { b.SetPrevBlock(v); }},
      {"NextBlock", [](TBlock& b, std::int32_t v) { b.SetNextBlock(v); }},
      {"UsedBytes", [](TBlock& b, std::int32_t v) { b.SetUsedBytes(static_cast<std::uint16_t>(v)); }},
      {"BlobStamp", [](TBlock& b, std::int32_t v) { b.SetBlobStamp(v); }},
      {"BlobLength", [](TBlock& b, std::int32_t v) { b.SetBlobLength(v); }},
  };
  for (const Case& c : cases) {
    // A fresh block for each case, so that the mark left by one setter cannot hide a missing one
    // in the next.
    TBlock block(nullptr, Data512);
    c.set(block, 0);
    EXPECT_FALSE(block.Modified) << c.name;
    c.set(block, 7);
    EXPECT_TRUE(block.Modified) << c.name;
  }
}

TEST(BlockTest, StoresItsHeaderAtTheDocumentedOffsets) {
  TBlock block(nullptr, Data512);
  block.SetPrevBlock(3);
  block.SetNextBlock(-2);
  block.SetBlobStamp(0x01020304);
  block.SetBlobLength(70000);
  block.WriteData(0, 4, "abcd");
  std::vector<std::uint8_t> stored(512);
  block.Store(stored.data(), false);
  EXPECT_EQ(LoadLE<std::int32_t>(&stored[0]), 3);
  EXPECT_EQ(LoadLE<std::int32_t>(&stored[4]), -2);
  EXPECT_EQ(LoadLE<std::uint16_t>(&stored[8]), 4);
  EXPECT_EQ(LoadLE<std::int32_t>(&stored[10]), 0x01020304);
  EXPECT_EQ(LoadLE<std::int32_t>(&stored[14]), 70000);
  EXPECT_EQ(std::memcmp(&stored[18], "abcd", 4), 0);

  TBlock loaded(nullptr, Data512);
  // Sets Modified before the load, so the check below shows that Load clears it.
  loaded.SetBlobStamp(9);
  loaded.Load(stored.data(), false);
  EXPECT_FALSE(loaded.Modified);
  EXPECT_EQ(loaded.PrevBlock(), 3);
  EXPECT_EQ(loaded.NextBlock(), -2);
  EXPECT_EQ(loaded.BlobLength(), 70000);
  EXPECT_EQ(std::memcmp(loaded.Data(), block.Data(), Data512), 0);
}

TEST(BlockTest, EncryptedBlocksAreTwoRunsFromTheDataSeeds) {
  TBlock block(nullptr, Data512);
  block.SetNextBlock(5);
  block.SetBlobStamp(77);
  auto bytes = testing::Pattern(Data512);
  block.WriteData(0, Data512, bytes.data());
  std::vector<std::uint8_t> plain(512), scrambled(512);
  block.Store(plain.data(), false);
  block.Store(scrambled.data(), true);
  std::vector<std::uint8_t> expected = plain;
  // Header and data each start again from DataSeeds, so the expected bytes need two calls, of 18
  // and 494 bytes.
  ScrambleBuffer(expected.data(), BlockHeaderSize, DataSeeds);
  ScrambleBuffer(expected.data() + BlockHeaderSize, Data512, DataSeeds);
  EXPECT_EQ(scrambled, expected);
  TBlock loaded(nullptr, Data512);
  loaded.Load(scrambled.data(), true);
  EXPECT_EQ(loaded.NextBlock(), 5);
  EXPECT_EQ(loaded.BlobStamp(), 77);
  EXPECT_EQ(std::memcmp(loaded.Data(), bytes.data(), Data512), 0);
}

}  // namespace
}  // namespace korvel::storage
