/*
 * Runs the generic object cache against small items and a fake owner instead of a disk file. The
 * fixture's Add follows an object's path: Obtain it, fill in its number and group, Insert it, and
 * only then mark it modified. The policy passes the cache's questions and writes on to TItemFile,
 * whose fields the tests set before an operation and whose Runs and Made they read afterwards. A
 * pin holds an object in place until a matching Release. The last test uses a second policy that
 * ranks its items.
 */
#include "engine/storage/object_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel::storage {
namespace {

// Number is the key under which the cache finds the item, and Value is a payload the cache knows
// nothing about. The pin count, modified flag and recency links come from the base.
struct TItem : TCachedObject<TItem> {
  std::uint32_t Number = 0;
  std::uint8_t Group = 0;
  int Value = 0;
};

// The owner of a cache of items: records the runs it is asked to write and can fail them.
struct TItemFile {
  std::vector<std::vector<std::uint32_t>> Runs;
  //! The write of the run starting at this number fails (0: none).
  std::uint32_t FailRunAt = 0;
  bool MayFlush = true;
  //! Numbers neither recycled nor written (a read in progress).
  std::set<std::uint32_t> Spared;
  // Counts items constructed by the policy, which tells a reused object from a new one.
  int Made = 0;
};

struct TItemPolicy {
  using Owner = TItemFile;
  static constexpr auto Number = &TItem::Number;
  // Growth is the step by which a full group is enlarged when nothing can make room: 2 becomes 5.
  // MaxPooled bounds the spare objects kept for reuse.
  static constexpr TCacheTuning Tuning{.RecentProbes = 2, .Growth = 3, .MaxPooled = 4};
  static constexpr std::size_t Groups = 2;

  static std::size_t GroupOf(const TItem& item) { return item.Group; }
  static std::unique_ptr<TItem> Make(TItemFile& file) {
    ++file.Made;
    return std::make_unique<TItem>();
  }
  static bool MayFlushForRoom(const TItemFile& file) { return file.MayFlush; }
  static bool Recyclable(const TItemFile& file, const TItem& item) { return !file.Spared.contains(item.Number); }
  static bool Writable(const TItemFile& file, const TItem& item) { return !file.Spared.contains(item.Number); }
  static void WriteRun(TItemFile& file, std::span<TItem* const> run) {
    // Throws before the run is recorded, so Runs lists successful writes only. Items are numbered
    // from 1, so a FailRunAt of 0 matches no run.
    if (run.front()->Number == file.FailRunAt) throw std::runtime_error("disk full");
    std::vector<std::uint32_t> numbers;
    for (const TItem* item : run) numbers.push_back(item->Number);
    file.Runs.push_back(numbers);
  }
  [[noreturn]] static void RaiseCorrupt(const TItemFile& /*file*/) { throw std::logic_error("corrupt"); }
};

using TItemCache = TObjectCache<TItem, TItemPolicy>;
using TRuns = std::vector<std::vector<std::uint32_t>>;

class ObjectCacheTest : public ::testing::Test {
protected:
  // Far above what the tests add, so nothing is evicted unless a test sets a smaller capacity.
  ObjectCacheTest() { Cache.SetCapacity(100); }

  TItem& Add(std::uint32_t number, std::uint8_t group = 0, bool modified = false) {
    std::unique_ptr<TItem> item = Cache.Obtain(group);
    item->Number = number;
    item->Group = group;
    item->Value = int(number) * 10;
    // Insert takes over ownership. The reference returned is to the cache's own object, and the
    // number and group have to be set by now because the cache files it under them.
    TItem& added = Cache.Insert(std::move(item));
    if (modified) Cache.MarkModified(added);
    return added;
  }

  // Declared before Cache, which is constructed from it, so it also outlives the cache on
  // destruction.
  TItemFile File;
  TItemCache Cache{File};
};

TEST_F(ObjectCacheTest, ADropKeepsWhatIsPinnedUntilItsLastRelease) {
  for (std::uint32_t n = 1; n <= 3; ++n) Add(n, 0, true);
  TItem* held = Cache.PinCached(2);
  ASSERT_NE(held, nullptr);
  // A second pin on top of the one from PinCached, so two releases are needed before the object
  // may go.
  Cache.Pin(*held);

  Cache.Drop();
  EXPECT_EQ(Cache.Count(), 0u);
  EXPECT_EQ(Cache.Find(2), nullptr);
  EXPECT_EQ(Cache.StaleCount(), 1u);
  EXPECT_TRUE(held->IsStale());
  EXPECT_EQ(held->Value, 20) << "still the holder's";
  EXPECT_FALSE(Cache.Flush()) << "a drop writes nothing, and nothing dropped is written later";

  // The number is read again into an object of its own while the stale one is held.
  TItem& fresh = Add(2);
  EXPECT_NE(&fresh, held);
  // Marking a stale object must not bring it back into a flush: File.Runs is still empty at the
  // end.
  Cache.MarkModified(*held);
  Cache.Release(held);
  EXPECT_EQ(Cache.StaleCount(), 1u);
  EXPECT_EQ(held->Value, 20);
  Cache.Release(held);
  EXPECT_EQ(Cache.StaleCount(), 0u);
  // The stale object had the same number, and its departure must not remove the fresh one from the
  // table.
  EXPECT_EQ(Cache.Find(2), &fresh);
  EXPECT_TRUE(File.Runs.empty());

  // Dropping one group keeps the pinned object of that group in the same way.
  TItem& other = Add(40, 1);
  Cache.Pin(other);
  Cache.DropGroup(1);
  EXPECT_EQ(Cache.Count(1), 0u);
  EXPECT_EQ(Cache.Find(2), &fresh);
  EXPECT_TRUE(other.IsStale());
  Cache.Release(&other);
  EXPECT_EQ(Cache.StaleCount(), 0u);
}

struct TFlushCase {
  const char* Name;
  std::uint32_t FailRunAt;
  TRuns Written;       // by the first flush
  TRuns WrittenAfter;  // by a second flush
};

TEST_F(ObjectCacheTest, AFlushWritesRunsAndAnObjectIsCleanOnlyAfterItsWrite) {
  const TFlushCase cases[] = {
      {"both runs written", 0, {{7, 8, 9}, {12}}, {}},
      {"the first run fails: nothing is clean", 7, {}, {{7, 8, 9}, {12}}},
      {"the second run fails: only it is written again", 12, {{7, 8, 9}}, {{12}}},
  };
  for (const TFlushCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache.Drop();
    File.Runs.clear();
    // Added out of order and over two groups. The flush still has to write by ascending number,
    // with 7, 8 and 9 joined into one run.
    for (std::uint32_t n : {12u, 8u, 7u, 9u}) Add(n, n == 12 ? 1 : 0, true);
    Add(10);  // clean: not written, and it does not join the runs

    File.FailRunAt = c.FailRunAt;
    if (c.FailRunAt != 0) {
      // The exception leaves the flush midway. Runs written before it stay clean, while the failed
      // run and those after it stay modified for the next flush.
      EXPECT_THROW(Cache.Flush(), std::runtime_error);
    } else {
      EXPECT_TRUE(Cache.Flush());
    }
    EXPECT_EQ(File.Runs, c.Written);
    File.Runs.clear();
    File.FailRunAt = 0;
    // Flush reports whether it wrote anything, so the second call returns false when the first one
    // wrote both runs.
    EXPECT_EQ(Cache.Flush(), !c.WrittenAfter.empty());
    EXPECT_EQ(File.Runs, c.WrittenAfter);
    for (std::uint32_t n : {7u, 8u, 9u, 12u}) EXPECT_FALSE(Cache.Find(n)->Modified) << n;
  }
}

TEST_F(ObjectCacheTest, WhatIsPinnedOrSparedIsWrittenByALaterFlush) {
  TItem& pinned = Add(1, 0, true);
  Add(2, 0, true);
  Add(3, 0, true);
  Cache.Pin(pinned);
  File.Spared = {3};
  // Item 1 is pinned and item 3 is spared, which leaves 2 as the only one written. Both others
  // keep their modified state.
  EXPECT_TRUE(Cache.Flush());
  EXPECT_EQ(File.Runs, (TRuns{{2}}));
  // Changed again while pinned: listed once, when released.
  pinned.Value = -1;
  Cache.Release(&pinned);
  File.Spared.clear();
  File.Runs.clear();
  EXPECT_TRUE(Cache.Flush());
  // Numbers 1 and 3 are not adjacent, so they make two runs, not one.
  EXPECT_EQ(File.Runs, (TRuns{{1}, {3}}));
  EXPECT_FALSE(Cache.Flush());
}

struct TFullGroupCase {
  const char* Name;
  bool Modified;
  bool Pinned;
  bool MayFlush;
  std::size_t Capacity;   // afterwards
  bool Recycled;          // the least recent object made room
  TRuns Written;
};

TEST_F(ObjectCacheTest, AFullGroupRecyclesFlushesOrGrows) {
  const TFullGroupCase cases[] = {
      {"clean: the least recent is recycled", false, false, true, 2, true, {}},
      {"modified: flushed, then recycled", true, false, true, 2, true, {{1, 2}}},
      {"modified and no flush allowed: grows", true, false, false, 2 + 3, false, {}},
      {"pinned: grows", false, true, true, 2 + 3, false, {}},
  };
  for (const TFullGroupCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache.Drop();
    // Drop can leave spare objects in the pool. With them, Add(3) would need no new object even
    // where the group grows, and the count in Made would show nothing.
    Cache.ClearPool();
    Cache.SetCapacity(2);
    File.Runs.clear();
    File.MayFlush = c.MayFlush;
    TItem& first = Add(1, 0, c.Modified);
    TItem& second = Add(2, 0, c.Modified);
    if (c.Pinned) {
      Cache.Pin(first);
      Cache.Pin(second);
    }
    // The first two items are made by now, so Made counts only what the third one costs: 0 when
    // item 1 is reused, 1 when the group grows.
    File.Made = 0;
    Add(3);
    EXPECT_EQ(Cache.Capacity(), c.Capacity);
    EXPECT_EQ(Cache.Find(1) == nullptr, c.Recycled);
    EXPECT_EQ(Cache.Find(2), &second);
    EXPECT_EQ(File.Made, c.Recycled ? 0 : 1);
    EXPECT_EQ(File.Runs, c.Written);
    EXPECT_EQ(Cache.MostRecent(), Cache.Find(3));
    if (c.Pinned) {
      Cache.Release(&first);
      Cache.Release(&second);
    }
  }
}

TEST_F(ObjectCacheTest, ObjectsOfAReadInProgressAreNotRecycled) {
  Cache.SetCapacity(2);
  Add(1);
  Add(2);
  // Item 1 is the least recent and would go first. Being spared, it is passed over and 2 goes
  // instead.
  File.Spared = {1};
  Add(3);
  EXPECT_NE(Cache.Find(1), nullptr);
  EXPECT_EQ(Cache.Find(2), nullptr);
}

TEST_F(ObjectCacheTest, ATrimEvictsTheLeastRecentCleanObjectsBackToTheLimit) {
  TItem& pinned = Add(1);
  Cache.Pin(pinned);
  Add(2, 0, true);
  for (std::uint32_t n = 3; n <= 8; ++n) Add(n);
  Cache.PinCached(4);
  Cache.Release(Cache.Find(4));  // used again: the most recent

  File.MayFlush = false;
  Cache.Trim(3);
  // From least to most recent the list is 1, 2, 3, 5, 6, 7, 8, 4. Item 1 is pinned and 2 is
  // modified with no flush allowed, so 3, 5, 6, 7 and 8 go, which leaves 1, 2 and 4.
  EXPECT_EQ(Cache.Count(), 3u);
  EXPECT_EQ(Cache.Find(1), &pinned);
  EXPECT_NE(Cache.Find(2), nullptr);
  EXPECT_NE(Cache.Find(4), nullptr);
  EXPECT_TRUE(File.Runs.empty());
  EXPECT_EQ(Cache.Capacity(), 3u);

  // Modified objects are flushed once when nothing else is left to evict.
  File.MayFlush = true;
  // Item 4 is clean, but evicting it still leaves two. Item 2 has to be written before it can go,
  // and the pinned item 1 fills the limit of one.
  Cache.Trim(1);
  EXPECT_EQ(File.Runs, (TRuns{{2}}));
  EXPECT_EQ(Cache.Count(), 1u);
  EXPECT_EQ(Cache.Find(1), &pinned);
  EXPECT_EQ(Cache.Capacity(), 1u);
  Cache.Release(&pinned);
}

TEST_F(ObjectCacheTest, ThePoolKeepsAFewObjectsReset) {
  for (std::uint32_t n = 1; n <= 10; ++n) {
    TItem& item = Add(n, 0, true);
    Cache.Pin(item);
    Cache.Release(&item);
  }
  Cache.Drop();
  EXPECT_EQ(Cache.PooledCount(), TItemPolicy::Tuning.MaxPooled);
  File.Made = 0;
  std::unique_ptr<TItem> reused = Cache.Obtain();
  EXPECT_EQ(File.Made, 0);
  EXPECT_EQ(Cache.PooledCount(), TItemPolicy::Tuning.MaxPooled - 1);
  EXPECT_FALSE(reused->Modified);
  EXPECT_EQ(reused->PinCount, 0);
  EXPECT_EQ(reused->Older, nullptr);
  // An object that was obtained but not inserted can be handed back to the pool directly.
  Cache.Recycle(std::move(reused));
  EXPECT_EQ(Cache.PooledCount(), TItemPolicy::Tuning.MaxPooled);
}

TEST_F(ObjectCacheTest, EachGroupHasItsOwnRecencyAndCapacityOverOneTable) {
  Cache.SetCapacity(2);
  Add(1, 0);
  Add(2, 0);
  Add(10, 1);
  Add(11, 1);
  Add(3, 0);  // recycles 1, not a page of the other group
  EXPECT_EQ(Cache.Find(1), nullptr);
  EXPECT_EQ(Cache.Count(0), 2u);
  EXPECT_EQ(Cache.Count(1), 2u);
  EXPECT_EQ(Cache.MostRecent(0)->Number, 3u);
  EXPECT_EQ(Cache.LeastRecent(1)->Number, 10u);
  // A number is found through either group; touching it orders its own group.
  TItem* found = Cache.PinCached(10, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Cache.MostRecent(1), found);
  Cache.Release(found);
  Cache.DropGroup(0);
  EXPECT_EQ(Cache.Count(), 2u);
  EXPECT_NE(Cache.Find(11), nullptr);
}

// Ranked like index pages: the root (2) and branches (1) stay, leaves (0) make room first.
struct TRankedItem : TCachedObject<TRankedItem> {
  std::uint32_t Number = 0;
  int Rank = 0;
};
// Leaves out Groups, GroupOf, Recyclable and Writable, which the cache therefore treats as
// optional, and adds Rank.
struct TRankedPolicy {
  using Owner = TItemFile;
  static constexpr auto Number = &TRankedItem::Number;
  static constexpr TCacheTuning Tuning{.RecentProbes = 0, .Growth = 1, .MaxPooled = 4};
  static int Rank(const TRankedItem& item) { return item.Rank; }
  static std::unique_ptr<TRankedItem> Make(TItemFile& /*file*/) { return std::make_unique<TRankedItem>(); }
  static bool MayFlushForRoom(const TItemFile& /*file*/) { return false; }
  static void WriteRun(TItemFile& /*file*/, std::span<TRankedItem* const> /*run*/) {}
  [[noreturn]] static void RaiseCorrupt(const TItemFile& /*file*/) { throw std::logic_error("corrupt"); }
};

TEST(RankedObjectCacheTest, AFullGroupGivesUpItsLowestRankFirstAndTheRecencyDecidesWithinARank) {
  TItemFile file;
  TObjectCache<TRankedItem, TRankedPolicy> cache(file);
  cache.SetCapacity(3);
  auto add = [&](std::uint32_t number, int rank) {
    std::unique_ptr<TRankedItem> item = cache.Obtain();
    item->Number = number;
    item->Rank = rank;
    cache.Insert(std::move(item));
  };
  add(1, 2);  // the root, least recent
  add(2, 1);
  add(3, 1);
  add(4, 0);  // a branch goes, the older one: 2
  EXPECT_EQ(cache.Find(2), nullptr);
  EXPECT_NE(cache.Find(1), nullptr);
  add(5, 0);  // the leaf goes although the root and the branch are older
  EXPECT_EQ(cache.Find(4), nullptr);
  EXPECT_NE(cache.Find(1), nullptr);
  EXPECT_NE(cache.Find(3), nullptr);
  // What is pinned is passed over whatever its rank.
  TRankedItem* leaf = cache.PinCached(5);
  // Leaf 5 is pinned, so the lowest rank that may go is the branch 3. The root stays, leaving 1, 5
  // and 6.
  add(6, 0);
  EXPECT_EQ(cache.Find(3), nullptr);
  EXPECT_NE(cache.Find(5), nullptr);
  cache.Release(leaf);
  EXPECT_EQ(cache.Count(), 3u);
}

}  // namespace
}  // namespace korvel::storage
