/*
 * Checks the index tree by comparing it with a sorted model, by looking at single pages and by
 * damaging pages on purpose. TTreeFixture sets up a file with one index in slot 0, MakeKey builds
 * keys whose byte order is their numeric order, and ExpectMatches compares content, counts and
 * ordinals with the model. The collated test makes its own keys and sorts its model with the
 * tree's comparison. Page tests take pages with GetPage and give them back with ReleasePage, and
 * expected errors are read through CodeOf. Ordinals count from 1.
 */
#include "engine/index/index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/test_support/engine_error_catch.h"
#include "tests/engine/storage/temp_directory.h"
#include "text_1251.h"

namespace korvel::index {
namespace {

using test_support::CodeOf;
using TKey = std::vector<std::uint8_t>;

//! An index file with one index in slot 0 of the given format, and its tree.
struct TTreeFixture {
  // An empty path gives an in-memory file. Key size and uniqueness are set twice, in the
  // descriptor that goes into the file and in the layout that Keys works from, and the two must
  // agree.
  TTreeFixture(std::uint16_t keySize, bool unique, std::uint8_t compression, const std::string& path = {}) {
    File.FileName = path.empty() ? "TREE.IDX" : path;
    File.InMemory = path.empty();
    File.CreateIndexFile();
    TIndexDescriptor d;
    d.SetKeySize(keySize);
    d.SetUnique(unique);
    d.SetCompression(compression);
    File.PutIndexDescriptor(PrimarySlot, d);
    Layout.Slot = PrimarySlot;
    Layout.KeySize = keySize;
    Layout.Unique = unique;
    Keys = std::make_unique<TKeys>(Layout, 0, 0);
    Tree = std::make_unique<TIndexTree>(File, *Keys);
  }

  // Tree is built over File and Keys, so it is declared after them and destroyed before them.
  TKeyLayout Layout;
  TIndexFile File;
  std::unique_ptr<TKeys> Keys;
  std::unique_ptr<TIndexTree> Tree;
};

//! A key: has-value byte, a 32-bit value big-endian, zeros, and for a non-unique index a
//! 4-byte row suffix.
TKey MakeKey(std::uint16_t keySize, bool unique, std::uint32_t value, std::uint32_t suffix) {
  // With the high byte first, comparing bytes gives numeric order, which lets a plain multiset
  // serve as the model. For 9 bytes, value 40 and suffix 20 give 01 00 00 00 28 00 00 00 14. Below
  // 9 bytes the suffix would run over the value, so it is left out.
  TKey key(keySize, 0);
  key[0] = 1;
  for (int i = 0; i < 4 && 1 + i < keySize; ++i) key[1 + i] = std::uint8_t(value >> (24 - 8 * i));
  if (!unique && keySize >= 9)
    for (int i = 0; i < 4; ++i) key[keySize - 4 + i] = std::uint8_t(suffix >> (24 - 8 * i));
  return key;
}

//! The tree holds exactly the model's keys, in order, with exact counts and separators, and
//! ordinals agree with the model.
void ExpectMatches(TIndexTree& tree, const std::multiset<TKey>& model, std::mt19937& random) {
  std::vector<TKey> seen;
  const TTreeShape shape = tree.CheckTree([&](const std::uint8_t* key, std::uint32_t) {
    seen.emplace_back(key, key + tree.KeySize());
  });
  // A failed ASSERT leaves this function but not its caller, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(shape.Entries, model.size());
  ASSERT_EQ(tree.KeyCount(), model.size());
  ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model.begin(), model.end()));
  // An empty model ends here, since the modulo by its size below would divide by zero.
  if (model.empty()) return;
  for (int probe = 0; probe < 20; ++probe) {
    const std::uint32_t ordinal = std::uint32_t(random() % model.size()) + 1;
    TTreePosition position;
    TKey key(tree.KeySize());
    ASSERT_TRUE(tree.KeyAtOrdinal(ordinal, position, key.data()));
    EXPECT_EQ(key, seen[ordinal - 1]);
    const TTreePosition found = tree.FindKeyPosition(key.data(), key.size());
    EXPECT_TRUE(found.Found);
    // The ordinal is the index in seen plus 1. A key found once, at index 4, must give 5 from the
    // plain search and 6 from the search past equal keys.
    const auto first = std::lower_bound(seen.begin(), seen.end(), key);
    EXPECT_EQ(found.Ordinal, std::uint32_t(first - seen.begin()) + 1);
    const TTreePosition after = tree.FindKeyPosition(key.data(), key.size(), true);
    const auto past = std::upper_bound(seen.begin(), seen.end(), key);
    EXPECT_EQ(after.Ordinal, std::uint32_t(past - seen.begin()) + 1);
  }
  TTreePosition position;
  EXPECT_FALSE(tree.KeyAtOrdinal(std::uint32_t(model.size()) + 1, position));
}

struct TRandomCase {
  std::uint16_t KeySize;
  bool Unique;
  std::uint8_t Compression;
  int Operations;
  std::uint32_t ValueRange;  // small ranges give runs of equal keys in a non-unique index
};

class IndexTreeRandomTest : public ::testing::TestWithParam<TRandomCase> {};

TEST_P(IndexTreeRandomTest, RandomInsertsAndDeletesMatchAMultisetModel) {
  const TRandomCase& c = GetParam();
  TTreeFixture fixture(c.KeySize, c.Unique, c.Compression);
  TIndexTree& tree = *fixture.Tree;
  // The fixed seed repeats the same operations in each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // model keeps the keys sorted for comparison, while present keeps the same keys unordered so
  // that a random one can be picked by index. Both must change together with the tree.
  std::multiset<TKey> model;
  std::vector<TKey> present;
  std::uint32_t suffix = 0;
  // Gives about 40 full comparisons a run. The lower bound of 1 keeps op % batch defined when
  // there are fewer than 40 operations.
  const int batch = std::max(1, c.Operations / 40);
  for (int op = 0; op < c.Operations; ++op) {
    // Grow for the first half, then mostly shrink, so merges run down to an empty tree.
    const bool grow = op < c.Operations / 2 ? random() % 4 != 0 : random() % 4 == 0;
    if (grow || present.empty()) {
      // suffix rises with each key made, so keys of equal value still differ in a non-unique
      // index. It has already been raised when InsertKey gets it as the pointer: the first key has
      // suffix 0 and pointer 1.
      TKey key = MakeKey(c.KeySize, c.Unique, std::uint32_t(random() % c.ValueRange), suffix++);
      // A unique index must not be given a key twice, so the test confirms that the tree knows the
      // key and moves on. This also skips the comparison at the end of the step.
      if (c.Unique && model.count(key)) {
        EXPECT_TRUE(tree.KeyExists(key.data()));
        continue;
      }
      tree.InsertKey(key.data(), suffix);
      model.insert(key);
      present.push_back(key);
    } else {
      const std::size_t i = random() % present.size();
      tree.DeleteExistingKey(present[i].data());
      // Erasing through an iterator takes out one key, where erasing by value would take all equal
      // ones. In present the last key then fills the gap, as order does not matter there.
      model.erase(model.find(present[i]));
      present[i] = present.back();
      present.pop_back();
    }
    if (op % batch == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectMatches(tree, model, random));
    }
  }
  while (!present.empty()) {
    tree.DeleteExistingKey(present.back().data());
    model.erase(model.find(present.back()));
    present.pop_back();
    // 0 is a multiple of 500 as well, so the last comparison runs on the empty tree.
    if (present.size() % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectMatches(tree, model, random));
    }
  }
  // Root page 0 means that the slot has no tree; the pages it used are now on the slot's free
  // list.
  EXPECT_EQ(fixture.File.GetRootPage(PrimarySlot), 0u);
  EXPECT_NE(fixture.File.GetFreeListHead(PrimarySlot), 0u);
  // The freed pages serve the next tree: the file does not grow.
  const std::uint32_t pages = fixture.File.PageCount();
  for (std::uint32_t i = 0; i < 300; ++i) tree.InsertKey(MakeKey(c.KeySize, c.Unique, i * 7, i).data(), i);
  EXPECT_EQ(tree.CheckTree().Entries, 300u);
  EXPECT_EQ(fixture.File.PageCount(), pages);
}

// The sizes start at 5 bytes, just the has-value byte and the value. With ranges of 50 and 30 many
// keys share a value and differ in the suffix alone. Keys of 460 and 522 bytes leave room for few
// entries a page, so splits and merges come at small counts.
INSTANTIATE_TEST_SUITE_P(
    Formats, IndexTreeRandomTest,
    ::testing::Values(TRandomCase{9, false, cmNone, 100000, 1u << 30}, TRandomCase{5, true, cmNone, 30000, 1u << 30}, TRandomCase{9, false, cmNone, 30000, 1u << 30},
                      TRandomCase{9, false, cmDuplicate, 30000, 1u << 30},
                      TRandomCase{24, false, cmTrailing, 20000, 1u << 30}, TRandomCase{40, true, cmBoth, 20000, 1u << 30},
                      TRandomCase{40, false, cmBoth, 20000, 50}, TRandomCase{9, false, cmNone, 20000, 30},
                      TRandomCase{460, true, cmNone, 4000, 1u << 30}, TRandomCase{522, false, cmBoth, 3000, 1u << 30}));

// k = 460: a leaf holds 8 entries (4083 / 464) and a branch 8 (4083 / 468).
TEST(IndexTreeTest, LeafOfNineEntriesSplitsIntoFiveAndFourUnderANewRoot) {
  TTreeFixture fixture(460, true, cmNone);
  TIndexTree& tree = *fixture.Tree;
  tree.InsertKey(MakeKey(460, true, 50, 0).data(), 1);
  const std::uint32_t first = fixture.File.GetRootPage(PrimarySlot);
  bool changed = false;
  TPage* root = fixture.File.GetPage(nullptr, PrimarySlot, first, false, changed);
  EXPECT_EQ(root->PageType, ptRootLeaf);
  EXPECT_EQ(root->FixedCapacity(), 8u);
  fixture.File.ReleasePage(root);
  // Seven more keys fill the leaf to its 8 entries without a split, so the root page stays. The
  // ninth key, 10, sorts first and splits the leaf into 10 with 50 to 53, and 54 to 57.
  for (std::uint32_t i = 1; i < 8; ++i) tree.InsertKey(MakeKey(460, true, 50 + i, 0).data(), i + 1);
  EXPECT_EQ(fixture.File.GetRootPage(PrimarySlot), first);
  tree.InsertKey(MakeKey(460, true, 10, 0).data(), 9);

  const std::uint32_t top = fixture.File.GetRootPage(PrimarySlot);
  ASSERT_NE(top, first);
  root = fixture.File.GetPage(nullptr, PrimarySlot, top, false, changed);
  EXPECT_EQ(root->PageType, ptRootBranch);
  ASSERT_EQ(root->EntryCount, 2);
  EXPECT_EQ(root->SubtreeCount(0), 5u);
  EXPECT_EQ(root->SubtreeCount(1), 4u);
  // The old page stays on as the left half. The new right page is linked into the leaf chain, and
  // its first key, 54, is repeated in the root as the separator.
  EXPECT_EQ(root->Pointer(0), first);
  TPage* left = fixture.File.GetPage(nullptr, PrimarySlot, root->Pointer(0), false, changed);
  TPage* right = fixture.File.GetPage(nullptr, PrimarySlot, root->Pointer(1), false, changed);
  EXPECT_EQ(left->PageType, ptLeaf);
  EXPECT_EQ(right->PageType, ptLeaf);
  EXPECT_EQ(left->NextPage, right->PageNumber);
  EXPECT_EQ(right->PrevPage, left->PageNumber);
  EXPECT_EQ(TKey(root->Key(1), root->Key(1) + 460), TKey(right->Key(0), right->Key(0) + 460));
  EXPECT_EQ(TKey(left->Key(0), left->Key(0) + 460), MakeKey(460, true, 10, 0));
  fixture.File.ReleasePage(left);
  fixture.File.ReleasePage(right);
  fixture.File.ReleasePage(root);

  // Down to one leaf again: the root collapses to a type-3 page, then to nothing.
  for (std::uint32_t i = 0; i < 5; ++i) tree.DeleteExistingKey(MakeKey(460, true, 50 + i, 0).data());
  // Without 50 to 54 the tree holds 10, 55, 56 and 57, which fit in one page. That page must be
  // typed as a root leaf again and have no neighbours.
  root = fixture.File.GetPage(nullptr, PrimarySlot, fixture.File.GetRootPage(PrimarySlot), false, changed);
  EXPECT_EQ(root->PageType, ptRootLeaf);
  EXPECT_EQ(root->PrevPage, 0u);
  EXPECT_EQ(root->NextPage, 0u);
  fixture.File.ReleasePage(root);
  EXPECT_EQ(tree.CheckTree().Entries, 4u);
  tree.DeleteExistingKey(MakeKey(460, true, 10, 0).data());
  for (std::uint32_t i = 5; i < 8; ++i) tree.DeleteExistingKey(MakeKey(460, true, 50 + i, 0).data());
  EXPECT_EQ(fixture.File.GetRootPage(PrimarySlot), 0u);
  EXPECT_EQ(tree.KeyCount(), 0u);
}

TEST(IndexTreeTest, DeletingAnAbsentKeyIsCorruptionAndChangesNothing) {
  TTreeFixture fixture(9, false, cmNone);
  TIndexTree& tree = *fixture.Tree;
  for (std::uint32_t i = 0; i < 2000; ++i) tree.InsertKey(MakeKey(9, false, i * 2, i).data(), i + 1);
  // The stored values are even, so 3 is absent. Both delete calls must report that, and the count
  // afterwards shows that no neighbouring key was removed instead.
  EXPECT_EQ(CodeOf([&] { tree.DeleteExistingKey(MakeKey(9, false, 3, 1).data()); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { tree.DeleteKey(MakeKey(9, false, 3, 1).data()); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(tree.CheckTree().Entries, 2000u);
  std::uint32_t pointer = 0;
  // Value 40 went in at i = 20, hence suffix 20 and pointer 21.
  EXPECT_TRUE(tree.FindExactKey(MakeKey(9, false, 40, 20).data(), &pointer));
  EXPECT_EQ(pointer, 21u);
  // A non-unique index never reports a key as existing: the row suffix makes keys distinct.
  EXPECT_FALSE(tree.KeyExists(MakeKey(9, false, 40, 20).data()));
}

TEST(IndexTreeTest, AFullFileRefusesTheSplitAndLeavesTheTreeAsItWas) {
  TTreeFixture fixture(460, true, cmNone);
  TIndexTree& tree = *fixture.Tree;
  // Eight keys fill the single leaf, so a ninth has to split it. Nothing has been deleted yet, so
  // there is no freed page to take and the split must append one.
  for (std::uint32_t i = 0; i < 8; ++i) tree.InsertKey(MakeKey(460, true, i, 0).data(), i + 1);
  fixture.File.FlushPages();
  // The next appended page would end past 4,000,000,000 bytes.
  fixture.File.SetNextPageNumber(std::uint32_t(MaxIndexFileBytes / PageSize));
  EXPECT_EQ(CodeOf([&] { tree.InsertKey(MakeKey(460, true, 100, 0).data(), 9); }), KORVEL_TABLEFULL);
  EXPECT_EQ(tree.CheckTree().Entries, 8u);
  EXPECT_FALSE(tree.FindExactKey(MakeKey(460, true, 100, 0).data()));
  // A key that needs no split still goes in.
  tree.DeleteExistingKey(MakeKey(460, true, 3, 0).data());
  tree.InsertKey(MakeKey(460, true, 100, 0).data(), 9);
  EXPECT_EQ(tree.CheckTree().Entries, 8u);
}

// Searches read pages lazily: a branch in its disk form, a compressed leaf expanded only as far
// as the search looks. Over a tree of collated texts, in an ascending, descending and
// case-insensitive index, every search must find what the sorted model says.
struct TCollatedCase {
  std::uint8_t Compression;
  bool Unique;
  bool Descending;
  bool CaseInsensitive;
};

class IndexTreeCollatedSearchTest : public ::testing::TestWithParam<TCollatedCase> {};

TEST_P(IndexTreeCollatedSearchTest, SearchesOfPagesReadBackAgreeWithTheSortedModel) {
  const TCollatedCase& c = GetParam();
  constexpr std::uint16_t text = 30;
  // The text field has 30 bytes, the last of them kept zero. With the has-value byte the key takes
  // 31 bytes, or 35 with the row suffix.
  const std::uint16_t k = 1 + text + (c.Unique ? 0 : 4);
  TIndexFile file;
  file.FileName = "COLLATED.IDX";
  file.InMemory = true;
  file.CreateIndexFile();
  TIndexDescriptor d;
  d.SetKeySize(k);
  d.SetUnique(c.Unique);
  d.SetCompression(c.Compression);
  file.PutIndexDescriptor(PrimarySlot, d);
  TKeyLayout layout;
  layout.KeySize = k;
  layout.Unique = c.Unique;
  layout.Descending = c.Descending;
  layout.CaseInsensitive = c.CaseInsensitive;
  layout.FieldCount = 1;
  layout.Fields[0] = {kFieldString, std::uint8_t(text), 0, false};
  const TKeys keys(layout, 1049, 0);
  TIndexTree tree(file, keys);

  std::mt19937 random(5);
  const char* words[] = {"Moneta", "Marka", "Kniga", "Medal", "Ёлка", "ель", "Ель", "жук"};
  auto makeKey = [&](std::uint32_t suffix) {
    std::string name = std::string(words[random() % 8]) + " " + words[random() % 8] + " " +
                       std::to_string(random() % 500);
    name = Cp1251(name);
    TKey key(k, 0);
    key[0] = 1;
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), text - 1), key.begin() + 1);
    // For a case-insensitive index the text is put in upper case as the key is made. Stored keys
    // and probes both come from this lambda, so they are treated alike.
    if (c.CaseInsensitive) keys.Collation().UpperBytes(reinterpret_cast<char*>(key.data() + 1), text - 1);
    if (!c.Unique) EncodeInt32Key(std::int32_t(suffix), key.data() + 1 + text);
    return key;
  };
  // The model is sorted by the comparison the tree uses, because collated and descending orders do
  // not follow the bytes.
  auto less = [&](const TKey& a, const TKey& b) { return keys.CompareKeys(a.data(), b.data(), k) < 0; };
  std::vector<TKey> model;
  // Runs until 6000 keys are in, not for a fixed number of tries, since random names repeat and a
  // unique index has to skip the repeats.
  for (std::uint32_t i = 0; model.size() < 6000; ++i) {
    TKey key = makeKey(i);
    if (c.Unique && tree.KeyExists(key.data())) continue;
    tree.InsertKey(key.data(), i + 1);
    model.push_back(key);
  }
  std::stable_sort(model.begin(), model.end(), less);
  // Only what is read from now on is searched: every page comes from its disk form.
  file.FlushPages();
  // Discarding has to follow the flush, or changed pages would be dropped before they had a
  // written form to be read from.
  file.DiscardPages();

  for (int probe = 0; probe < 1500; ++probe) {
    // Odd probes take a key that is in the tree; even ones make a new key that may be absent, and
    // then the position where it would go is compared.
    const TKey key = probe % 2 ? model[random() % model.size()] : makeKey(std::uint32_t(random() % 9000));
    // Over the whole key and over the text alone (a shorter prefix of a collated text need
    // not order as the whole text does, so no search could bracket it).
    const std::size_t n = probe % 3 == 0 ? 1 + text : k;
    auto lessOver = [&](const TKey& a, const TKey& b) { return keys.CompareKeys(a.data(), b.data(), n) < 0; };
    // first and past enclose the model keys equal to the probe over n bytes. In a non-unique index
    // a search over the 31 bytes of text can match several keys that differ in the suffix, and the
    // two then lie further apart.
    const auto first = std::lower_bound(model.begin(), model.end(), key, lessOver);
    const auto past = std::upper_bound(model.begin(), model.end(), key, lessOver);
    const TTreePosition at = tree.FindKeyPosition(key.data(), n);
    ASSERT_EQ(at.Ordinal, std::uint32_t(first - model.begin()) + 1) << probe;
    EXPECT_EQ(at.Found, first != past) << probe;
    const TTreePosition after = tree.FindKeyPosition(key.data(), n, true);
    ASSERT_EQ(after.Ordinal, std::uint32_t(past - model.begin()) + 1) << probe;
    if (n == k) {
      std::uint32_t pointer = 0;
      EXPECT_EQ(tree.FindExactKey(key.data(), &pointer), first != past) << probe;
    }
    // Dropping the cached pages now and then makes later searches start from the disk form again,
    // not from leaves that earlier probes have already expanded.
    if (probe % 100 == 0) file.DiscardPages();
  }
  TKey atOrdinal(k);
  TTreePosition position;
  for (std::uint32_t ordinal : {1u, 2u, 3000u, 5999u, 6000u}) {
    ASSERT_TRUE(tree.KeyAtOrdinal(ordinal, position, atOrdinal.data()));
    EXPECT_EQ(keys.CompareKeys(atOrdinal.data(), model[ordinal - 1].data(), k), 0) << ordinal;
  }
  EXPECT_EQ(tree.CheckTree().Entries, model.size());
}

// Descending order and case folding are each tried with unique and non-unique keys, and one case
// combines the two.
INSTANTIATE_TEST_SUITE_P(
    Orders, IndexTreeCollatedSearchTest,
    ::testing::Values(TCollatedCase{cmBoth, false, false, false}, TCollatedCase{cmBoth, false, true, false},
                      TCollatedCase{cmBoth, true, false, true}, TCollatedCase{cmDuplicate, false, true, true},
                      TCollatedCase{cmTrailing, true, true, false}, TCollatedCase{cmNone, false, false, true}));

class IndexTreeFileTest : public storage::testing::TTempDirectoryTest {};

TEST_F(IndexTreeFileTest, TreePersistsThroughFlushCloseAndReopen) {
  const std::string path = Path("PERSIST.IDX");
  std::multiset<TKey> model;
  std::mt19937 random(7);
  {
    TTreeFixture fixture(24, false, cmBoth, path);
    for (std::uint32_t i = 0; i < 20000; ++i) {
      TKey key = MakeKey(24, false, std::uint32_t(random() % 100000), i);
      fixture.Tree->InsertKey(key.data(), i + 1);
      model.insert(key);
    }
    // Pages and header are written before the file is closed. The block then ends, so the second
    // tree can take nothing from the first one's memory.
    fixture.File.FlushPages();
    fixture.File.WriteHeader();
    fixture.File.CloseIndexFile();
  }
  TIndexFile file;
  file.FileName = path;
  file.OpenIndexFile();
  TKeyLayout layout;
  // The layout is set up again by hand and must repeat the key size and uniqueness that the file
  // was made with.
  layout.KeySize = 24;
  layout.Unique = false;
  TKeys keys(layout, 0, 0);
  TIndexTree tree(file, keys);
  ASSERT_NO_FATAL_FAILURE(ExpectMatches(tree, model, random));
  file.CloseIndexFile();
}

//! A tree of three levels (k = 460, 8 entries a page) and the number of one of its middle pages.
std::uint32_t MiddleBranch(TTreeFixture& fixture) {
  // Key 0 lies below the root's first entry, so the page returned is the branch on the way to it.
  // The depth of 3 matters to the callers: with two levels that page would be a leaf.
  for (std::uint32_t i = 0; i < 200; ++i) fixture.Tree->InsertKey(MakeKey(460, true, i, 0).data(), i + 1);
  EXPECT_EQ(fixture.Tree->CheckTree().Depth, 3u);
  bool changed = false;
  TPage* root = fixture.File.GetPage(nullptr, PrimarySlot, fixture.File.GetRootPage(PrimarySlot), false, changed);
  const std::uint32_t middle = root->Pointer(0);
  fixture.File.ReleasePage(root);
  return middle;
}

TEST(IndexTreeTest, ABranchPointingAtItselfIsCorruptionNotAHang) {
  TTreeFixture fixture(460, true, cmNone);
  const std::uint32_t middle = MiddleBranch(fixture);
  bool changed = false;
  TPage* page = fixture.File.GetPage(nullptr, PrimarySlot, middle, false, changed);
  // Key 0 and ordinal 1 are reached through this entry, so going down to them leads back to the
  // same page. The calls below must notice this and raise instead of looping.
  page->SetPointer(0, middle);
  fixture.File.ReleasePage(page);
  const TKey low = MakeKey(460, true, 0, 0);
  TTreePosition position;
  EXPECT_EQ(CodeOf([&] { fixture.Tree->FindExactKey(low.data()); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->InsertKey(low.data(), 1); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->DeleteKey(low.data()); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->FindKeyPosition(low.data(), 460); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->KeyAtOrdinal(1, position); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->CheckTree(); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { fixture.Tree->FreeAllPages(); }), KORVEL_INDEXCORRUPT);
}

TEST(IndexTreeTest, AChildOutsideTheFileIsCorruptionWhenFollowedAndNeverAppendsAPage) {
  for (const bool pastEnd : {false, true}) {
    SCOPED_TRACE(pastEnd ? "past the end" : "the next page to append");
    TTreeFixture fixture(460, true, cmNone);
    const std::uint32_t middle = MiddleBranch(fixture);
    bool changed = false;
    TPage* page = fixture.File.GetPage(nullptr, PrimarySlot, middle, false, changed);
    // NextPageNumber is the number the next append would use, so asking for that page might create
    // it. The other case points 5 further, and the page counts below show that neither adds a
    // page.
    page->SetPointer(0, fixture.File.NextPageNumber() + (pastEnd ? 5 : 0));
    fixture.File.ReleasePage(page);
    // Read back from the file: searches check only the child they follow.
    fixture.File.FlushPages();
    fixture.File.DiscardPages();
    const std::uint32_t pages = fixture.File.PageCount();
    const TKey low = MakeKey(460, true, 0, 0);
    TTreePosition position;
    EXPECT_EQ(CodeOf([&] { fixture.Tree->FindExactKey(low.data()); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { fixture.Tree->FindKeyPosition(low.data(), 460); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { fixture.Tree->KeyAtOrdinal(1, position); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(fixture.File.PageCount(), pages);
    // A key below one of the branch's sound children is still found.
    EXPECT_TRUE(fixture.Tree->FindExactKey(MakeKey(460, true, 20, 0).data()));
    // Whoever takes the branch from the cache other than by a search gets it checked whole.
    EXPECT_EQ(CodeOf([&] { fixture.File.GetPage(nullptr, PrimarySlot, middle, false, changed); }), KORVEL_INDEXCORRUPT);
    // Inserting takes the branch as a whole, so it raises although key 21 does not lie below the
    // bad child.
    EXPECT_EQ(CodeOf([&] { fixture.Tree->InsertKey(MakeKey(460, true, 21, 0).data(), 5); }), KORVEL_INDEXCORRUPT);
    EXPECT_EQ(fixture.File.PageCount(), pages);
  }
}

TEST(IndexTreeTest, DamagedPagesAreCorruption) {
  // Apply gets the root and its first child, and a damage changes one of the two.
  struct TDamage {
    const char* Name;
    std::function<void(TPage& root, TPage& middle)> Apply;
  };
  const std::vector<TDamage> damages = {
      {"root pointing at itself", [](TPage& root, TPage&) { root.SetPointer(0, root.PageNumber); }},
      {"wrong subtree count", [](TPage& root, TPage&) { root.SetSubtreeCount(0, root.SubtreeCount(0) + 7); }},
      {"empty branch", [](TPage&, TPage& middle) { middle.EntryCount = 0; }},
      {"leaf typed as root", [](TPage&, TPage& middle) { middle.PageType = ptRootBranch; }},
      {"data page in the tree", [](TPage&, TPage& middle) { middle.PageType = ptData; }},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    // A new tree for each damage keeps one case from building on another.
    TTreeFixture fixture(460, true, cmNone);
    const std::uint32_t middleNumber = MiddleBranch(fixture);
    bool changed = false;
    TPage* root = fixture.File.GetPage(nullptr, PrimarySlot, fixture.File.GetRootPage(PrimarySlot), false, changed);
    TPage* middle = fixture.File.GetPage(nullptr, PrimarySlot, middleNumber, false, changed);
    damage.Apply(*root, *middle);
    middle->Modified = true;
    fixture.File.ReleasePage(middle);
    fixture.File.ReleasePage(root);
    EXPECT_EQ(CodeOf([&] { fixture.Tree->CheckTree(); }), KORVEL_INDEXCORRUPT);
    // The lowest key lies below the damaged page (or the count that no longer adds up).
    TTreePosition position;
    // The search and the walk over the ordinals share one CodeOf, because it depends on the damage
    // which of them meets it. A wrong subtree count, for example, concerns ordinals and need not
    // stop a search by key.
    EXPECT_EQ(CodeOf([&] {
                fixture.Tree->FindExactKey(MakeKey(460, true, 0, 0).data());
                for (std::uint32_t i = 1; i <= fixture.Tree->KeyCount(); ++i) fixture.Tree->KeyAtOrdinal(i, position);
              }),
              KORVEL_INDEXCORRUPT);
  }
}

TEST(IndexTreeTest, APositionPastTheLastKeyOfALeafIsTheNextLeafsFirstEntry) {
  TTreeFixture fixture(460, true, cmNone);
  TIndexTree& tree = *fixture.Tree;
  for (std::uint32_t i = 0; i < 9; ++i) tree.InsertKey(MakeKey(460, true, i * 10, 0).data(), i + 1);
  // Leaves: 0..40 and 50..80. A key between 40 and 50 lands on the second leaf's first entry.
  const TKey between = MakeKey(460, true, 45, 0);
  // Five keys come before 45, so its ordinal is 6 although the key itself is absent.
  const TTreePosition position = tree.FindKeyPosition(between.data(), 460);
  EXPECT_FALSE(position.Found);
  EXPECT_EQ(position.Index, 0u);
  EXPECT_EQ(position.Ordinal, 6u);
  const TKey beyond = MakeKey(460, true, 1000, 0);
  const TTreePosition end = tree.FindKeyPosition(beyond.data(), 460);
  // After the last key there is no next leaf to move to. The position stays on the second leaf,
  // one past its 4 entries, with ordinal 9 + 1.
  EXPECT_EQ(end.Ordinal, 10u);
  EXPECT_EQ(end.Index, 4u);
  // A one-byte prefix matches every key: the first at ordinal 1, past them all after.
  EXPECT_EQ(tree.FindKeyPosition(between.data(), 1).Ordinal, 1u);
  // This search compares the has-value byte alone, which is 1 in all nine keys.
  EXPECT_EQ(tree.FindKeyPosition(between.data(), 1, true).Ordinal, 10u);
}

}  // namespace
}  // namespace korvel::index
