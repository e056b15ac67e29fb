/*
 * Checks a bitmap of records numbered from 1, first against small hand-counted cases and then
 * against plain models, a vector of bools or an ordered set. The randomised tests apply the same
 * change to bitmap and model, then compare tests, counts and walks over the set records. In the
 * vector models record r sits at index r - 1, so a change to one side needs its twin on the other,
 * including any change of size. The generators have fixed seeds, so the step printed by a failed
 * assertion can be reached again by running the test once more.
 */
#include "engine/storage/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace korvel::storage {
namespace {

// Including a record past the size makes a bitmap grow, so the lists passed here stay within size
// to keep the size as given.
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
  // Record 0 and record 71 lie just outside 1..70; both must read as unset rather than fail.
  EXPECT_FALSE(bitmap.Test(0));
  EXPECT_FALSE(bitmap.Test(2));
  EXPECT_FALSE(bitmap.Test(71));
  EXPECT_EQ(bitmap.CountSet(), 4u);
  // The bound is exclusive: 1 and 32 lie before 33, giving 2 although 33 is set as well.
  EXPECT_EQ(bitmap.CountBefore(33), 2u);
  EXPECT_EQ(bitmap.CountBefore(1), 0u);
  EXPECT_EQ(bitmap.CountBefore(1000), 4u);
}

TEST(RecordsBitmapTest, CountBetweenCountsTheHalfOpenRangeAsCountBeforeDoes) {
  std::mt19937 random(7);
  // Several sizes lie on or beside a multiple of 32, so ranges also end right at such a boundary
  // and one record to either side of it.
  for (const std::uint32_t size : {1u, 31u, 32u, 33u, 64u, 200u, 1000u}) {
    TRecordsBitmap bitmap(size);
    for (std::uint32_t r = 1; r <= size; ++r)
      if (random() % 3 == 0) bitmap.Include(r);
    for (int i = 0; i < 300; ++i) {
      // Both ends run from 0 to size + 2, which brings in record 0, ends past the last record, and
      // empty or reversed ranges.
      const std::uint32_t from = random() % (size + 3), to = random() % (size + 3);
      // A reversed range must count 0, and the condition also keeps the unsigned subtraction from
      // wrapping. A start of 0 is raised to 1 because there is no record 0.
      const std::uint32_t wanted = to > from ? bitmap.CountBefore(to) - bitmap.CountBefore(std::max(from, 1u)) : 0;
      ASSERT_EQ(bitmap.CountBetween(from, to), wanted) << size << ": " << from << ".." << to;
    }
  }
  TRecordsBitmap all(100);
  all.SetAll();
  EXPECT_EQ(all.CountBetween(10, 20), 10u);
  // Only 95 to 100 exist, so the range yields 6 although it runs on to 200.
  EXPECT_EQ(all.CountBetween(95, 200), 6u);
}

TEST(RecordsBitmapTest, FindNextAndPrevWalkSetBitsWithOrdinal) {
  auto bitmap = Of(100, {3, 40, 64, 65, 99});
  std::uint32_t record = 0, ordinal = 0;
  // The search begins after the record passed in, so 0 starts it at the first one. Each set bit
  // passed adds one to ordinal: one step reaches 3, two more pass 40 and reach 64 with ordinal 3.
  ASSERT_TRUE(bitmap.FindNext(record, 1, ordinal));
  EXPECT_EQ(record, 3u);
  ASSERT_TRUE(bitmap.FindNext(record, 2, ordinal));
  EXPECT_EQ(record, 64u);
  EXPECT_EQ(ordinal, 3u);
  // Three steps are asked for but only 65 and 99 remain. The call returns false, yet it has moved
  // record to 99 and raised ordinal by the two steps made, from 3 to 5.
  EXPECT_FALSE(bitmap.FindNext(record, 3, ordinal));
  EXPECT_EQ(record, 99u);  // stopped at the last set bit reached
  EXPECT_EQ(ordinal, 5u);

  // The backward search also leaves out its starting record, so it starts one past the end;
  // otherwise a set last record would be missed.
  record = bitmap.Size() + 1;
  ASSERT_TRUE(bitmap.FindPrev(record, 1, ordinal));
  EXPECT_EQ(record, 99u);
  // Four steps back from 99 pass 65, 64 and 40 and land on 3.
  ASSERT_TRUE(bitmap.FindPrev(record, 4, ordinal));
  EXPECT_EQ(record, 3u);
  EXPECT_FALSE(bitmap.FindPrev(record, 1, ordinal));
}

TEST(RecordsBitmapTest, InvertAndSetAllNeverCountBitsBeyondSize) {
  TRecordsBitmap bitmap(37);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSet(), 37u);
  bitmap.Exclude(5);
  // Excluding 5 leaves 36 of the 37 records set, so inverting must leave just record 5. Any bit
  // counted past 37 would push the result above 1.
  bitmap.Invert();
  EXPECT_EQ(bitmap.CountSet(), 1u);
  EXPECT_TRUE(bitmap.Test(5));
}

TEST(RecordsBitmapTest, SetOperations) {
  auto a = Of(64, {1, 2, 3, 50});
  auto b = Of(64, {2, 3, 4});
  // The operations change the bitmap they are called on, so each works on a copy and a keeps its
  // four records for the next one.
  auto both = a;
  both.IntersectWith(b);
  EXPECT_EQ(both.CountSet(), 2u);
  auto either = a;
  either.UnionWith(b);
  EXPECT_EQ(either.CountSet(), 5u);
  // Starts without a size; Assign has to bring over the size of a as well as its records.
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
  // Shrinking must discard record 1000, not just hide it, or growing back to 1000 would make it
  // reappear.
  bitmap.SetSize(10);
  bitmap.SetSize(1000);
  EXPECT_FALSE(bitmap.Test(1000));
}

TEST(RecordsBitmapTest, PooledBitmapComesBackCleared) {
  auto bitmap = TRecordsBitmapStack::Take(100);
  bitmap->Include(7);
  // Give takes ownership of the bitmap, so a later use needs a new Take. Record 7 is left set on
  // purpose, to show that it does not turn up in the next bitmap taken.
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
  // Counts the set records below before, the same exclusive bound as CountBefore. The second loop
  // condition lets before lie past the end of the model.
  auto recount = [&](std::uint32_t before) {
    std::uint32_t count = 0;
    for (std::uint32_t r = 1; r < before && r <= model.size(); ++r) count += model[r - 1] ? 1 : 0;
    return count;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t size = std::uint32_t(model.size());
    // May lie up to three past the end, where Include and SetSize grow the bitmap but Exclude must
    // leave its size alone. Adding 3 also keeps the range valid while the bitmap is still empty.
    const std::uint32_t record = std::uniform_int_distribution<std::uint32_t>(1, size + 3)(random);
    switch (random() % 9) {
      case 0: bitmap.SetAll(), model.assign(size, true); break;
      case 1: bitmap.Include(record), model.resize(std::max<std::size_t>(size, record), false), model[record - 1] = true; break;
      case 2: bitmap.Exclude(record); if (record <= size) model[record - 1] = false; break;
      case 3: bitmap.SetSize(record), model.resize(record, false); break;
      case 4: bitmap.Invert(), model.flip(); break;
      case 5: bitmap.ClearAll(), model.assign(size, false); break;
      case 6:
        // Makes the bitmap full through a union with a full one, without calling SetAll on it.
        other.SetSize(size), other.SetAll();
        bitmap.UnionWith(other), model.assign(size, true);
        break;
      case 7:
        // With size 0, Include(1) grows other to one record while the model stays empty, so the
        // intersection must not take over the larger size.
        other.SetSize(size), other.ClearAll(), other.Include(1);
        bitmap.IntersectWith(other);
        for (std::uint32_t r = 2; r <= size; ++r) model[r - 1] = false;
        break;
      default: bitmap.Include(size + 1), model.push_back(true); break;
    }
    ASSERT_EQ(bitmap.Size(), model.size()) << step;
    ASSERT_EQ(bitmap.CountSet(), recount(std::uint32_t(model.size()) + 1)) << step;
    // The record was drawn before the change, so it can lie beyond the present size; the count
    // then covers all set records.
    ASSERT_EQ(bitmap.CountBefore(record), recount(record)) << step;
  }
}

// Bitmaps of a few records far apart in a large table, combined in every way the view and the
// filters combine them, against a plain model: what lies outside the words a bitmap knows to
// hold bits must never be lost or invented.
// The record locks of a transaction: records included in random order, a few or many at a
// time and some twice, each batch followed by tests and exclusions, while the list stays a list.
TEST(RecordsBitmapTest, RecordsIncludedOutOfOrderBetweenTestsStaySortedAndUnique) {
  constexpr std::uint32_t size = 1000000;
  std::mt19937 random(11);
  TRecordsBitmap bitmap(size);
  std::set<std::uint32_t> model;
  for (int step = 0; step < 300; ++step) {
    // Batches of one (each put in its place) and of more than a few (sorted and merged).
    const int count = step % 3 == 0 ? 1 + int(random() % 40) : 1;
    for (int i = 0; i < count; ++i) {
      // About one draw in four repeats the smallest record already present, which must not be
      // counted twice. The check for an empty model comes first because begin() must not be
      // dereferenced then.
      const std::uint32_t r = model.empty() || random() % 4 ? 1 + random() % size : *model.begin();
      bitmap.Include(r);
      model.insert(r);
    }
    const std::uint32_t probe = 1 + random() % size;
    ASSERT_EQ(bitmap.Test(probe), model.count(probe) == 1) << step;
    if (step % 5 == 0) {
      // The batch above has just inserted at least one record, so the modulo never divides by
      // zero.
      const std::uint32_t gone = *std::next(model.begin(), std::ptrdiff_t(random() % model.size()));
      bitmap.Exclude(gone);
      model.erase(gone);
    }
    ASSERT_EQ(bitmap.CountSet(), model.size()) << step;
  }
  std::uint32_t record = 0, ordinal = 0;
  // The set iterates in ascending order, so the walk must yield the same order without repeats;
  // the last call then shows that nothing extra is left.
  for (const std::uint32_t expected : model) {
    ASSERT_TRUE(bitmap.FindNext(record, 1, ordinal));
    ASSERT_EQ(record, expected);
  }
  EXPECT_FALSE(bitmap.FindNext(record, 1, ordinal));
}

TEST(RecordsBitmapTest, SparseBitmapsCombineLikeDenseOnes) {
  using TModel = std::vector<bool>;
  constexpr std::uint32_t size = 5000;
  std::mt19937 random(7);
  // Draws stay within size, so the bitmap never grows away from its model. The same record may be
  // drawn twice.
  auto some = [&](TRecordsBitmap& bitmap, TModel& model, int count) {
    for (int i = 0; i < count; ++i) {
      const std::uint32_t r = 1 + random() % size;
      bitmap.Include(r);
      model[r - 1] = true;
    }
  };
  auto check = [&](const TRecordsBitmap& bitmap, const TModel& model, int step) {
    std::uint32_t set = 0;
    for (std::uint32_t r = 1; r <= size; ++r) {
      ASSERT_EQ(bitmap.Test(r), bool(model[r - 1])) << step << " record " << r;
      set += model[r - 1];
    }
    ASSERT_EQ(bitmap.CountSet(), set) << step;
    const std::uint32_t probe = 1 + random() % (size + 1);
    std::uint32_t before = 0;
    for (std::uint32_t r = 1; r < probe; ++r) before += model[r - 1];
    ASSERT_EQ(bitmap.CountBefore(probe), before) << step;
    // The walk forwards from a random record, and backwards from the end.
    std::uint32_t record = probe, ordinal = 0, expected = 0;
    // Starts at probe + 1 because FindNext skips its starting record. An expected value of 0 can
    // stand for nothing found, as no record has that number.
    for (std::uint32_t r = probe + 1; r <= size && expected == 0; ++r)
      if (model[r - 1]) expected = r;
    ASSERT_EQ(bitmap.FindNext(record, 1, ordinal), expected != 0) << step;
    if (expected != 0) {
      ASSERT_EQ(record, expected) << step;
    }
    record = size + 1;
    ordinal = 0;
    expected = 0;
    for (std::uint32_t r = size; r >= 1 && expected == 0; --r)
      if (model[r - 1]) expected = r;
    ASSERT_EQ(bitmap.FindPrev(record, 1, ordinal), expected != 0) << step;
    if (expected != 0) {
      ASSERT_EQ(record, expected) << step;
    }
  };
  TRecordsBitmap a(size), b(size), c(size);
  TModel ma(size, false), mb(size, false), mc(size, false);
  for (int step = 0; step < 400; ++step) {
    switch (random() % 9) {
      case 0: some(a, ma, 1 + int(random() % 3)); break;
      case 1: some(b, mb, 1 + int(random() % 3)); break;
      case 2:
        a.IntersectWith(b);
        for (std::uint32_t i = 0; i < size; ++i) ma[i] = ma[i] && mb[i];
        break;
      case 3:
        b.UnionWith(a);
        for (std::uint32_t i = 0; i < size; ++i) mb[i] = ma[i] || mb[i];
        break;
      case 4:
        // c still holds the result of an earlier step, which must be replaced in full.
        c.AssignIntersection(a, b);
        for (std::uint32_t i = 0; i < size; ++i) mc[i] = ma[i] && mb[i];
        check(c, mc, step);
        break;
      case 5: {
        const bool first = random() % 2 == 0;
        c.Assign(first ? a : b);
        mc = first ? ma : mb;
        check(c, mc, step);
        break;
      }
      case 6:
        // An inversion turns a nearly empty bitmap into a nearly full one, so it is the rarer
        // choice; clearing brings a back to few records.
        if (random() % 4 == 0) {
          a.Invert();
          ma.flip();
        } else {
          a.ClearAll();
          ma.assign(size, false);
        }
        break;
      case 7: {
        const std::uint32_t r = 1 + random() % size;
        b.Exclude(r);
        mb[r - 1] = false;
        break;
      }
      default:
        if (random() % 8 == 0) {
          b.SetAll();
          mb.assign(size, true);
        } else {
          b.ClearAll();
          mb.assign(size, false);
        }
        break;
    }
    // Both are checked although a step changes at most one of them, so an operand altered by a
    // union or intersection shows up too.
    check(a, ma, step);
    check(b, mb, step);
  }
  // A pooled bitmap that held scattered bits comes back clear over the whole size.
  auto pooled = TRecordsBitmapStack::Take(size);
  pooled->Include(3);
  pooled->Include(size - 2);
  TRecordsBitmapStack::Give(std::move(pooled));
  pooled = TRecordsBitmapStack::Take(size);
  EXPECT_EQ(pooled->CountSet(), 0u);
  EXPECT_FALSE(pooled->Test(size - 2));
  TRecordsBitmapStack::Give(std::move(pooled));
}

// A bitmap keeps a few records as a list, every record as nothing, the rest as words, and
// moves between them as bits come and go; whatever it holds, it must answer as the plain bits
// would, also when combined with another one in any of those forms and of another size.
// A transaction's record locks: records in no order, each tested before it is added, with
// repeats, and runs of additions of every length between two tests.
TEST(RecordsBitmapTest, ListTestedBetweenAdditionsInNoOrderStaysExact) {
  for (const int run : {1, 2, 8, 9, 40}) {
    std::mt19937 random(run);
    TRecordsBitmap bitmap(100000);
    std::set<std::uint32_t> model;
    for (int step = 0; step < 400; ++step) {
      for (int i = 0; i < run; ++i) {
        // Drawing from 3000 records forces repeats in the longer runs: runs of 40 make 16000
        // additions over the 400 steps.
        const std::uint32_t record = std::uniform_int_distribution<std::uint32_t>(1, 3000)(random);
        bitmap.Include(record);
        model.insert(record);
      }
      const std::uint32_t probe = std::uniform_int_distribution<std::uint32_t>(1, 3000)(random);
      ASSERT_EQ(bitmap.Test(probe), model.count(probe) == 1) << run << " " << step;
    }
    ASSERT_EQ(bitmap.CountSet(), model.size()) << run;
    std::vector<std::uint32_t> listed;
    std::uint32_t record = 0, ordinal = 0;
    while (bitmap.FindNext(record, 1, ordinal)) listed.push_back(record);
    EXPECT_EQ(listed, std::vector<std::uint32_t>(model.begin(), model.end())) << run;
  }
}

TEST(RecordsBitmapTest, EveryFormAnswersAsItsBitsWould) {
  std::mt19937 random(11);
  // Both start with size 0 and are resized separately, so most operations that combine them meet
  // operands of unequal size.
  TRecordsBitmap bitmaps[2];
  std::vector<bool> models[2];
  auto check = [&](int which, int step) {
    const TRecordsBitmap& bitmap = bitmaps[which];
    const std::vector<bool>& model = models[which];
    ASSERT_EQ(bitmap.Size(), model.size()) << step;
    std::vector<std::uint32_t> set;
    for (std::uint32_t r = 1; r <= model.size(); ++r)
      if (model[r - 1]) set.push_back(r);
    ASSERT_EQ(bitmap.CountSet(), set.size()) << step;
    // The stride grows with r: 0 to 7 are visited one by one, then 9, 11, 13, 15, 18. Low records
    // are probed densely and large bitmaps stay cheap to check.
    for (std::uint32_t r = 0; r <= model.size() + 2; r += 1 + r / 7) {
      ASSERT_EQ(bitmap.Test(r), r >= 1 && r <= model.size() && model[r - 1]) << step << " " << r;
      // The index of the first set record not below r equals the number of set records before it:
      // with 3 and 40 set, r = 40 gives 1.
      const auto before = std::uint32_t(std::lower_bound(set.begin(), set.end(), r) - set.begin());
      ASSERT_EQ(bitmap.CountBefore(r), before) << step << " " << r;
      const std::uint32_t to = r + 1 + r / 3;
      const auto upTo = std::uint32_t(std::lower_bound(set.begin(), set.end(), to) - set.begin());
      ASSERT_EQ(bitmap.CountBetween(r, to), r == 0 ? upTo : upTo - before) << step << " " << r;
    }
    std::vector<std::uint32_t> forward, backward;
    std::uint32_t record = 0, ordinal = 0;
    while (bitmap.FindNext(record, 1, ordinal)) forward.push_back(record);
    ASSERT_EQ(forward, set) << step;
    record = bitmap.Size() + 1;
    while (bitmap.FindPrev(record, 1, ordinal)) backward.push_back(record);
    // The backward walk yields descending records, so they are turned round before the comparison.
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(backward, set) << step;
  };
  for (int step = 0; step < 3000; ++step) {
    const int which = int(random() % 2);
    TRecordsBitmap& bitmap = bitmaps[which];
    TRecordsBitmap& other = bitmaps[1 - which];
    std::vector<bool>& model = models[which];
    const std::vector<bool>& otherModel = models[1 - which];
    const std::uint32_t size = std::uint32_t(model.size());
    const std::uint32_t record = std::uniform_int_distribution<std::uint32_t>(1, size + 40)(random);
    switch (random() % 12) {
      case 0: bitmap.SetAll(), model.assign(size, true); break;
      case 1:
      case 2:
        // A run of records in no order, as a key range yields them.
        for (int i = 0, n = int(random() % 200); i < n; ++i) {
          // size was read before the run, so the draws keep their range even after the bitmap has
          // grown. The model is resized only when r exceeds it, since a plain resize would cut it
          // short.
          const std::uint32_t r = std::uniform_int_distribution<std::uint32_t>(1, size + 5)(random);
          bitmap.Include(r);
          if (r > model.size()) model.resize(r, false);
          model[r - 1] = true;
        }
        break;
      case 3: bitmap.Exclude(record); if (record <= size) model[record - 1] = false; break;
      case 4: bitmap.SetSize(record * 4), model.resize(record * 4, false); break;
      case 5: bitmap.Invert(), model.flip(); break;
      case 6: bitmap.ClearAll(), model.assign(size, false); break;
      case 7:
        bitmap.UnionWith(other);
        // A union keeps its own size: with 10 records here, a record 12 set in the other is left
        // out.
        for (std::uint32_t r = 1; r <= size && r <= otherModel.size(); ++r) model[r - 1] = model[r - 1] || otherModel[r - 1];
        break;
      case 8:
        bitmap.IntersectWith(other);
        // Records past the end of a shorter operand count as unset there, so the intersection
        // clears them.
        for (std::uint32_t r = 1; r <= size; ++r) model[r - 1] = model[r - 1] && r <= otherModel.size() && otherModel[r - 1];
        break;
      case 9: bitmap.Assign(other), model = otherModel; break;
      case 10: bitmap.SetSize(record), model.resize(record, false); break;
      default: bitmap.Include(size + 1), model.push_back(true); break;
    }
    check(which, step);
    // A fatal assertion inside check returns only from the lambda, so the loop has to stop the
    // test itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::storage
