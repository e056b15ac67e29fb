/*
 * Runs one randomized test against the number tables that cache records, blocks and pages, with a
 * std::set as the model of what each should hold. TCacheKind hides the differences between the
 * three, namely how an item is made and which member holds its number, so the typed test is
 * written once. Its random walk looks up, removes and inserts, then the whole number range is
 * compared and the table is emptied through TakeAll.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <type_traits>

#include "engine/index/index_file.h"
#include "engine/index/page.h"
#include "engine/storage/block.h"
#include "engine/storage/record.h"

namespace korvel::index {
namespace {

using storage::BlockHeaderSize;
using storage::TBlock;
using storage::TNumberTable;
using storage::TRecord;

// The three caches that find their objects by number, each with the object it holds.
template <typename TTable, typename TItem, auto Number>
struct TCacheKind {
  using Table = TTable;
  using Item = TItem;
  static std::unique_ptr<TItem> Make(std::uint32_t number) {
    std::unique_ptr<TItem> item;
    if constexpr (std::is_same_v<TItem, TBlock>)
      item = std::make_unique<TBlock>(nullptr, 512 - BlockHeaderSize);
    else
      item = std::make_unique<TItem>();
    // The number members may differ in type, so the value is cast to whatever the member is.
    item.get()->*Number = static_cast<std::remove_reference_t<decltype(item.get()->*Number)>>(number);
    return item;
  }
  static std::uint32_t NumberOf(const TItem& item) { return static_cast<std::uint32_t>(item.*Number); }
};

using TCacheKinds =
    ::testing::Types<TCacheKind<TNumberTable<TRecord, &TRecord::RecordNo>, TRecord, &TRecord::RecordNo>,
                     TCacheKind<TNumberTable<TBlock, &TBlock::BlockNo>, TBlock, &TBlock::BlockNo>,
                     TCacheKind<TNumberTable<TPage, &TPage::PageNumber>, TPage, &TPage::PageNumber>>;

template <typename TKind>
class NumberTableTest : public ::testing::Test {};
TYPED_TEST_SUITE(NumberTableTest, TCacheKinds);

TYPED_TEST(NumberTableTest, AgreesWithASetUnderRunsJumpsAndRemovals) {
  typename TypeParam::Table table;
  std::set<std::uint32_t> model;
  // A fixed seed, so that a failure repeats with the same steps.
  std::mt19937 random(11);
  std::uint32_t walk = 500;
  for (int step = 0; step < 20000; ++step) {
    // Read-ahead brings runs of consecutive numbers, cursors walk up and down, evictions remove
    // from the middle of runs: the holes they leave in probe runs must not hide later entries.
    const int kind = static_cast<int>(random() % 4);
    // One step in four on average jumps anywhere in 1..1000, one goes up and two go down.
    walk = kind == 0 ? random() % 1000 + 1 : (kind == 1 ? walk + 1 : walk - 1);
    // At the ends the walk stays put: 1 goes to 0 and back to 1. Starting from at least 1, the
    // unsigned subtraction cannot wrap.
    walk = std::clamp<std::uint32_t>(walk, 1, 1000);
    if (model.contains(walk)) {
      ASSERT_EQ(TypeParam::NumberOf(*table.Find(walk)), walk);
      if (random() % 3 == 0) {
        auto removed = table.Remove(walk);
        ASSERT_EQ(TypeParam::NumberOf(*removed), walk);
        model.erase(walk);
        ASSERT_EQ(table.Find(walk), nullptr);
        ASSERT_EQ(table.Remove(walk), nullptr);
      }
    } else {
      ASSERT_EQ(table.Find(walk), nullptr);
      // Reached only for a number the table does not hold, so duplicates are never inserted.
      table.Insert(TypeParam::Make(walk));
      model.insert(walk);
    }
  }
  ASSERT_EQ(table.Count(), model.size());
  for (std::uint32_t number = 1; number <= 1000; ++number) {
    const auto* found = table.Find(number);
    ASSERT_EQ(found != nullptr, model.contains(number)) << number;
    if (found) {
      ASSERT_EQ(TypeParam::NumberOf(*found), number);
    }
  }
  std::size_t taken = 0;
  table.TakeAll([&](auto item) {
    // A failed ASSERT leaves only this callback and skips the count, so the comparison below fails
    // as well.
    ASSERT_TRUE(model.contains(TypeParam::NumberOf(*item)));
    ++taken;
  });
  EXPECT_EQ(taken, model.size());
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find(*model.begin()), nullptr);
}

}  // namespace
}  // namespace korvel::index
