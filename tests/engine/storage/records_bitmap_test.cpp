#include "engine/storage/records_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

TEST(RecordsBitmapTest, CountBetweenCountsTheHalfOpenRangeAsCountBeforeDoes) {
  std::mt19937 random(7);
  for (const std::uint32_t size : {1u, 31u, 32u, 33u, 64u, 200u, 1000u}) {
    TRecordsBitmap bitmap(size);
    for (std::uint32_t r = 1; r <= size; ++r)
      if (random() % 3 == 0) bitmap.Include(r);
    for (int i = 0; i < 300; ++i) {
      const std::uint32_t from = random() % (size + 3), to = random() % (size + 3);
      const std::uint32_t wanted = to > from ? bitmap.CountBefore(to) - bitmap.CountBefore(std::max(from, 1u)) : 0;
      ASSERT_EQ(bitmap.CountBetween(from, to), wanted) << size << ": " << from << ".." << to;
    }
  }
  TRecordsBitmap all(100);
  all.SetAll();
  EXPECT_EQ(all.CountBetween(10, 20), 10u);
  EXPECT_EQ(all.CountBetween(95, 200), 6u);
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

// A bitmap once all set counts without reading its words; every change after that must be
// seen by the counts as a recount of the bits would see it.
TEST(RecordsBitmapTest, CountsAfterSetAllFollowEveryLaterChange) {
  std::mt19937 random(7);
  TRecordsBitmap bitmap, other;
  std::vector<bool> model;
  auto recount = [&](std::uint32_t before) {
    std::uint32_t count = 0;
    for (std::uint32_t r = 1; r < before && r <= model.size(); ++r) count += model[r - 1] ? 1 : 0;
    return count;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t size = std::uint32_t(model.size());
    const std::uint32_t record = std::uniform_int_distribution<std::uint32_t>(1, size + 3)(random);
    switch (random() % 9) {
      case 0: bitmap.SetAll(), model.assign(size, true); break;
      case 1: bitmap.Include(record), model.resize(std::max<std::size_t>(size, record), false), model[record - 1] = true; break;
      case 2: bitmap.Exclude(record); if (record <= size) model[record - 1] = false; break;
      case 3: bitmap.SetSize(record), model.resize(record, false); break;
      case 4: bitmap.Invert(), model.flip(); break;
      case 5: bitmap.ClearAll(), model.assign(size, false); break;
      case 6:
        other.SetSize(size), other.SetAll();
        bitmap.UnionWith(other), model.assign(size, true);
        break;
      case 7:
        other.SetSize(size), other.ClearAll(), other.Include(1);
        bitmap.IntersectWith(other);
        for (std::uint32_t r = 2; r <= size; ++r) model[r - 1] = false;
        break;
      default: bitmap.Include(size + 1), model.push_back(true); break;
    }
    ASSERT_EQ(bitmap.Size(), model.size()) << step;
    ASSERT_EQ(bitmap.CountSet(), recount(std::uint32_t(model.size()) + 1)) << step;
    ASSERT_EQ(bitmap.CountBefore(record), recount(record)) << step;
  }
}

}  // namespace
}  // namespace korvel::storage
