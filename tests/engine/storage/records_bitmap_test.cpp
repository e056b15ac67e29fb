#include "engine/storage/records_bitmap.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TRecordsBitmap Of(std::uint32_t size, std::initializer_list<std::uint32_t> records) {
  TRecordsBitmap bitmap(size);
  for (auto r : records) bitmap.Include(r);
  return bitmap;
}

TEST(RecordsBitmapTest, RecordOneIsTheLowestBit) {
  auto bitmap = Of(70, {1, 32, 33, 70});
  EXPECT_TRUE(bitmap.Test(1));
  EXPECT_TRUE(bitmap.Test(32));
  EXPECT_TRUE(bitmap.Test(33));
  EXPECT_TRUE(bitmap.Test(70));
  EXPECT_FALSE(bitmap.Test(0));
  EXPECT_FALSE(bitmap.Test(2));
  EXPECT_FALSE(bitmap.Test(71));
  EXPECT_EQ(bitmap.CountSet(), 4u);
  EXPECT_EQ(bitmap.CountBefore(33), 2u);
  EXPECT_EQ(bitmap.CountBefore(1), 0u);
  EXPECT_EQ(bitmap.CountBefore(1000), 4u);
}

TEST(RecordsBitmapTest, FindNextAndPrevWalkSetBitsWithOrdinal) {
  auto bitmap = Of(100, {3, 40, 64, 65, 99});
  std::uint32_t record = 0, ordinal = 0;
  ASSERT_TRUE(bitmap.FindNext(record, 1, ordinal));
  EXPECT_EQ(record, 3u);
  ASSERT_TRUE(bitmap.FindNext(record, 2, ordinal));
  EXPECT_EQ(record, 64u);
  EXPECT_EQ(ordinal, 3u);
  EXPECT_FALSE(bitmap.FindNext(record, 3, ordinal));
  EXPECT_EQ(record, 99u);  // stopped at the last set bit reached
  EXPECT_EQ(ordinal, 5u);

  record = bitmap.Size() + 1;
  ASSERT_TRUE(bitmap.FindPrev(record, 1, ordinal));
  EXPECT_EQ(record, 99u);
  ASSERT_TRUE(bitmap.FindPrev(record, 4, ordinal));
  EXPECT_EQ(record, 3u);
  EXPECT_FALSE(bitmap.FindPrev(record, 1, ordinal));
}

TEST(RecordsBitmapTest, InvertAndSetAllNeverCountBitsBeyondSize) {
  TRecordsBitmap bitmap(37);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSet(), 37u);
  bitmap.Exclude(5);
  bitmap.Invert();
  EXPECT_EQ(bitmap.CountSet(), 1u);
  EXPECT_TRUE(bitmap.Test(5));
}

TEST(RecordsBitmapTest, SetOperations) {
  auto a = Of(64, {1, 2, 3, 50});
  auto b = Of(64, {2, 3, 4});
  auto both = a;
  both.IntersectWith(b);
  EXPECT_EQ(both.CountSet(), 2u);
  auto either = a;
  either.UnionWith(b);
  EXPECT_EQ(either.CountSet(), 5u);
  TRecordsBitmap copy;
  copy.Assign(a);
  EXPECT_EQ(copy.Size(), 64u);
  EXPECT_TRUE(copy.Test(50));
  copy.ClearAll();
  EXPECT_EQ(copy.CountSet(), 0u);
}

TEST(RecordsBitmapTest, IncludeBeyondSizeGrowsAndShrinkingDropsBits) {
  TRecordsBitmap bitmap(8);
  bitmap.Include(1000);
  EXPECT_EQ(bitmap.Size(), 1000u);
  EXPECT_TRUE(bitmap.Test(1000));
  bitmap.SetSize(10);
  bitmap.SetSize(1000);
  EXPECT_FALSE(bitmap.Test(1000));
}

TEST(RecordsBitmapTest, PooledBitmapComesBackCleared) {
  auto bitmap = TRecordsBitmapStack::Take(100);
  bitmap->Include(7);
  TRecordsBitmapStack::Give(std::move(bitmap));
  auto again = TRecordsBitmapStack::Take(100);
  EXPECT_EQ(again->CountSet(), 0u);
  EXPECT_EQ(again->Size(), 100u);
}

}  // namespace
}  // namespace korvel::storage
