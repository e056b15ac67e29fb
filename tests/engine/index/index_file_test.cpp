#include "engine/index/index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/storage/file_handler.h"
#include "engine/storage/temp_directory.h"
#include "engine/test_support/engine_error_catch.h"
#include "engine/test_support/table_stand_in.h"

namespace korvel::index {
namespace {

using storage::LoadLE;
using storage::StoreLE;
using test_support::CodeOf;
using test_support::TCursorStandIn;
using test_support::TTableStandIn;

//! Counts the page writes of FlushPages.
class TCountingIndexFile final : public TIndexFile {
public:
  using TIndexFile::TIndexFile;
  struct TWrite {
    std::int64_t Offset;
    std::size_t Length;
  };
  std::vector<TWrite> Writes;

protected:
  void WritePages(std::int64_t offset, const std::uint8_t* data, std::size_t length) override {
    Writes.push_back({offset, length});
    TIndexFile::WritePages(offset, data, length);
  }
};

// Fields of the test table: 1 string (stored 31), 2 integer, 3 memo, 4 BCD.
const std::vector<TIndexFieldInfo> Fields = {{1, 0, 31}, {6, 0, 4}, {3, 22, 8}, {8, 0, 34}};

TIndexDescriptor Primary() {
  TIndexDescriptor d;
  d.SetUnique(true);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, 2);
  d.SetKeySize(1 + 4);
  return d;
}

TIndexDescriptor Secondary(const std::string& name, std::uint16_t field = 1, std::uint8_t compression = cmBoth) {
  TIndexDescriptor d;
  d.SetName(name);
  d.SetUnique(false);
  d.SetCompression(compression);
  d.SetFieldCount(1);
  d.SetFieldNumber(0, field);
  d.SetKeySize(std::uint16_t(1 + FieldKeySize(Fields[field - 1]) + 4));
  return d;
}

class IndexFileTest : public storage::testing::TTempDirectoryTest {
protected:
  void Prepare(TIndexFile& file, bool inMemory = false) {
    file.FileName = Path("PREDMETY.IDX");
    file.InMemory = inMemory;
  }
  //! A created file with a primary index, one secondary index and the text index defined.
  void CreateDefined(TIndexFile& file) {
    Prepare(file);
    file.CreateIndexFile();
    file.DefinePrimaryIndex(Primary());
    file.AddSecondaryIndex(Secondary("ByName"), Fields);
    TIndexDescriptor text = file.GetIndexDescriptor(TextSlot);
    text.SetFieldCount(2);
    text.SetFieldNumber(0, 1);
    text.SetFieldNumber(1, 3);
    file.PutIndexDescriptor(TextSlot, text);
    file.WriteHeader();
  }
  //! Appends a leaf of `slot` holding `count` keys and returns its number (released).
  std::uint32_t AppendLeaf(TIndexFile& file, std::uint8_t slot, int count) {
    bool changed = false;
    TPage* page = file.AllocatePage(nullptr, slot, changed);
    page->PageType = ptRootLeaf;
    const std::uint16_t k = file.GetIndexDescriptor(slot).KeySize();
    std::vector<std::uint8_t> key(k, 0);
    key[0] = 1;
    for (int i = 0; i < count; ++i) {
      key[1] = std::uint8_t('A' + i % 26);
      key[2] = std::uint8_t(i);
      page->InsertEntry(std::uint32_t(i), key.data(), std::uint32_t(i + 1));
    }
    const std::uint32_t number = page->PageNumber;
    file.ReleasePage(page);
    return number;
  }
  TPage* Get(TIndexFile& file, std::uint8_t slot, std::uint32_t number, storage::TCursorServices* cursor = nullptr) {
    bool changed = false;
    return file.GetPage(cursor, slot, number, false, changed);
  }
  //! Overwrites bytes of the file on disk through the handler itself.
  void Patch(TIndexFile& file, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
    file.WriteAt(offset, bytes.data(), std::int64_t(bytes.size()));
  }
};

TEST_F(IndexFileTest, NewFileHasEngineSlotsAndNoPages) {
  TIndexFile file;
  Prepare(file);
  file.CreateIndexFile();
  EXPECT_TRUE(file.HeaderModified());
  file.WriteHeader();
  file.CloseIndexFile();
  file.OpenIndexFile();
  EXPECT_EQ(file.Version(), 5);
  EXPECT_EQ(file.NextPageNumber(), 1u);
  EXPECT_EQ(file.GetRecordCount(), 0);
  EXPECT_EQ(file.GetChangeCounter(), 1);
  EXPECT_EQ(file.GetIndexDescriptor(DeletedSlot).Name(), "Sys Deleted");
  EXPECT_EQ(file.GetIndexDescriptor(DeletedSlot).KeySize(), 5);
  EXPECT_EQ(file.GetIndexDescriptor(DeletedSlot).Compression(), cmNone);
  EXPECT_EQ(file.GetIndexDescriptor(TextSlot).Name(), "Sys Text");
  EXPECT_EQ(file.GetIndexDescriptor(TextSlot).KeySize(), 68);
  EXPECT_EQ(file.GetIndexDescriptor(TextSlot).Compression(), cmBoth);
  for (std::uint8_t s = 0; s < IndexSlotCount; ++s) EXPECT_EQ(file.GetRootPage(s), 0u);
  EXPECT_EQ(file.GetSize(), 4096);
}

TEST_F(IndexFileTest, PagesAndHeaderPersistAcrossReopen) {
  TIndexFile file;
  CreateDefined(file);
  const std::uint32_t first = AppendLeaf(file, 1, 50);
  const std::uint32_t second = AppendLeaf(file, 0, 3);
  file.SetRootPage(1, first);
  file.SetRootPage(0, second);
  file.SetRecordCount(50);
  file.FlushPages();
  file.WriteHeader();
  file.CloseIndexFile();

  TIndexFile again;
  Prepare(again);
  again.OpenIndexFile();
  EXPECT_NO_THROW(again.VerifyHeader(Fields));
  EXPECT_EQ(again.GetRecordCount(), 50);
  EXPECT_EQ(again.SecondaryCount(), 1);
  EXPECT_TRUE(again.IndexExists("byname"));
  EXPECT_TRUE(again.IndexExists("  BYNAME "));
  EXPECT_FALSE(again.IndexExists("Other"));
  EXPECT_EQ(again.NextPageNumber(), 3u);
  TPage* page = Get(again, 1, again.GetRootPage(1));
  ASSERT_EQ(page->EntryCount, 50);
  EXPECT_EQ(page->PageType, ptRootLeaf);
  EXPECT_EQ(page->Key(49)[1], 'A' + 49 % 26);
  EXPECT_EQ(page->Pointer(49), 50u);
  again.ReleasePage(page);
}

TEST_F(IndexFileTest, AppendStopsAtTheFileSizeLimit) {
  TIndexFile file;
  Prepare(file, true);
  file.CreateIndexFile();
  file.DefinePrimaryIndex(Primary());
  file.SetNextPageNumber(976'561);
  bool changed = false;
  TPage* last = file.GetPage(nullptr, 0, 976'561, false, changed);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(file.NextPageNumber(), 976'562u);
  file.ReleasePage(last);
  EXPECT_EQ(CodeOf([&] { file.GetPage(nullptr, 0, 976'562, false, changed); }), KORVEL_TABLEFULL);
  EXPECT_EQ(file.NextPageNumber(), 976'562u);
  file.DiscardPages();  // nothing is written: the memory file stays small
  file.CloseIndexFile();
}

TEST_F(IndexFileTest, FreedPageGoesBackToItsOwnIndex) {
  TIndexFile file;
  CreateDefined(file);
  const std::uint32_t primaryPage = AppendLeaf(file, 0, 1);
  const std::uint32_t secondaryPage = AppendLeaf(file, 1, 1);
  TPage* page = Get(file, 0, primaryPage);
  file.FreePage(page);
  file.ReleasePage(page);
  EXPECT_EQ(file.GetFreeListHead(0), primaryPage);

  bool changed = false;
  TPage* other = file.AllocatePage(nullptr, 1, changed);
  EXPECT_EQ(other->PageNumber, secondaryPage + 1);
  file.ReleasePage(other);
  TPage* reused = file.AllocatePage(nullptr, 0, changed);
  EXPECT_EQ(reused->PageNumber, primaryPage);
  EXPECT_EQ(reused->EntryCount, 0);
  EXPECT_FALSE(reused->Free);
  EXPECT_EQ(file.GetFreeListHead(0), 0u);
  file.ReleasePage(reused);
}

TEST_F(IndexFileTest, FreeListSurvivesTheDiskAndReusesInOrder) {
  TIndexFile file;
  CreateDefined(file);
  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(AppendLeaf(file, 1, 2));
  for (std::uint32_t n : pages) {
    TPage* page = Get(file, 1, n);
    file.FreePage(page);
    file.ReleasePage(page);
  }
  file.FlushPages();
  file.WriteHeader();
  file.CloseIndexFile();
  file.OpenIndexFile();
  bool changed = false;
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    TPage* page = file.AllocatePage(nullptr, 1, changed);
    EXPECT_EQ(page->PageNumber, *it);
    file.ReleasePage(page);
  }
  TPage* appended = file.AllocatePage(nullptr, 1, changed);
  EXPECT_EQ(appended->PageNumber, 4u);
  file.ReleasePage(appended);
}

TEST_F(IndexFileTest, ConsecutiveModifiedPagesAreWrittenTogether) {
  TTableStandIn table;
  table.SessionSettings.MaxIndexBufferBytes = 16 * 8192;  // room for all twelve pages
  TCountingIndexFile file(&table);
  CreateDefined(file);
  for (int i = 0; i < 12; ++i) AppendLeaf(file, 0, 1);
  file.FlushPages();
  EXPECT_EQ(file.Writes.size(), 1u);  // pages 1..12 in one run
  file.Writes.clear();
  for (std::uint32_t n : {12u, 8u, 7u, 9u}) {
    TPage* page = Get(file, 0, n);
    page->SetPointer(0, 99);
    file.ReleasePage(page);
  }
  file.FlushPages();
  ASSERT_EQ(file.Writes.size(), 2u);
  EXPECT_EQ(file.Writes[0].Offset, 7 * 4096);
  EXPECT_EQ(file.Writes[0].Length, 3u * 4096);
  EXPECT_EQ(file.Writes[1].Offset, 12 * 4096);
  EXPECT_EQ(file.Writes[1].Length, 4096u);
  file.Writes.clear();
  file.FlushPages();
  EXPECT_TRUE(file.Writes.empty());
}

TEST_F(IndexFileTest, APageChangedByManyReleasesIsWrittenOnceAndAgainAfterTheNextChange) {
  TCountingIndexFile file;
  CreateDefined(file);
  const std::uint32_t number = AppendLeaf(file, 0, 1);
  file.FlushPages();
  file.Writes.clear();
  for (int round = 0; round < 3; ++round) {
    for (int change = 0; change < 5; ++change) {
      TPage* page = Get(file, 0, number);
      page->SetPointer(0, std::uint32_t(100 + change));
      page->Modified = true;
      file.ReleasePage(page);
    }
    file.FlushPages();
    ASSERT_EQ(file.Writes.size(), 1u) << round;
    EXPECT_EQ(file.Writes[0].Offset, std::int64_t(number) * 4096);
    file.Writes.clear();
    file.FlushPages();
    EXPECT_TRUE(file.Writes.empty()) << round;
  }
  // Dropped while listed, read again and changed: written once, from the new copy.
  TPage* page = Get(file, 0, number);
  page->SetPointer(0, 7);
  page->Modified = true;
  file.ReleasePage(page);
  file.DiscardPages();
  page = Get(file, 0, number);
  EXPECT_EQ(page->Pointer(0), 104u);
  page->SetPointer(0, 8);
  page->Modified = true;
  file.ReleasePage(page);
  file.FlushPages();
  ASSERT_EQ(file.Writes.size(), 1u);
  file.DiscardPages();
  EXPECT_EQ(Get(file, 0, number)->Pointer(0), 8u);
}

TEST_F(IndexFileTest, PagesInUseAreNotWritten) {
  TCountingIndexFile file;
  CreateDefined(file);
  bool changed = false;
  TPage* page = file.AllocatePage(nullptr, 0, changed);
  file.FlushPages();
  EXPECT_TRUE(file.Writes.empty());
  file.ReleasePage(page);
  file.FlushPages();
  EXPECT_EQ(file.Writes.size(), 1u);
}

TEST_F(IndexFileTest, HeaderVersionFourIsOld) {
  TIndexFile file;
  CreateDefined(file);
  Patch(file, HdrVersionOffset, {4});
  file.ReadHeader();
  EXPECT_EQ(CodeOf([&] { file.CheckVersion(); }), KORVEL_OLDVERSION);
  EXPECT_EQ(CodeOf([&] { file.VerifyHeader(Fields); }), KORVEL_OLDVERSION);
}

TEST_F(IndexFileTest, SecondaryNamesMustDifferBeyondLetterCase) {
  TIndexFile file;
  CreateDefined(file);
  EXPECT_EQ(CodeOf([&] { file.AddSecondaryIndex(Secondary(" BYNAME "), Fields); }), KORVEL_INDEXEXISTS);
  file.AddSecondaryIndex(Secondary("Second", 2), Fields);
  file.WriteHeader();
  // Rename slot 2 on disk to the first one's name in other letters.
  std::vector<std::uint8_t> name = {6, 'b', 'y', 'N', 'A', 'M', 'E'};
  Patch(file, HdrDescriptorsOffset + 2 * IndexDescriptorSize, name);
  file.ReadHeader();
  EXPECT_EQ(CodeOf([&] { file.VerifyHeader(Fields); }), KORVEL_HEADERCORRUPT);
}

TEST_F(IndexFileTest, HeaderCheckRefusesDamagedDescriptors) {
  struct Case {
    const char* What;
    void (*Damage)(TIndexDescriptor& primary, TIndexDescriptor& byName, TIndexDescriptor& text);
  };
  const Case cases[] = {
      {"named primary", [](auto& p, auto&, auto&) { p.SetName("P"); }},
      {"primary not unique", [](auto& p, auto&, auto&) { p.SetUnique(false); }},
      {"invalid secondary name", [](auto&, auto& s, auto&) { s.SetName("1st"); }},
      {"gap in the fields", [](auto&, auto& s, auto&) { s.SetFieldNumber(2, 2); }},
      {"unknown field", [](auto&, auto& s, auto&) { s.SetFieldNumber(0, 9); }},
      {"blob field", [](auto&, auto& s, auto&) { s.SetFieldNumber(0, 3); }},
      {"more than 16 fields", [](auto&, auto& s, auto&) { s.SetFieldCount(17); }},
      {"key size not of the fields", [](auto&, auto& s, auto&) { s.SetKeySize(40); }},
      {"unknown compression", [](auto&, auto& s, auto&) { s.SetCompression(4); }},
      {"root past the pages", [](auto&, auto& s, auto&) { s.SetRootPage(3); }},
      {"free list past the pages", [](auto& p, auto&, auto&) { p.SetFreeListHead(3); }},
      {"auxiliary page past the pages", [](auto&, auto&, auto& t) { t.SetAuxiliaryPage(9); }},
      {"integer in the text index", [](auto&, auto&, auto& t) { t.SetFieldNumber(1, 2); }},
  };
  for (const Case& c : cases) {
    TIndexFile file;
    CreateDefined(file);
    AppendLeaf(file, 1, 1);
    AppendLeaf(file, 1, 1);
    file.FlushPages();
    file.WriteHeader();
    ASSERT_NO_THROW(file.VerifyHeader(Fields)) << c.What;
    std::vector<std::uint8_t> image(file.HeaderImage(), file.HeaderImage() + IndexHeaderSize);
    TIndexDescriptor p = file.GetIndexDescriptor(0), s = file.GetIndexDescriptor(1), t = file.GetIndexDescriptor(TextSlot);
    c.Damage(p, s, t);
    std::copy(p.Bytes.begin(), p.Bytes.end(), image.begin() + HdrDescriptorsOffset);
    std::copy(s.Bytes.begin(), s.Bytes.end(), image.begin() + HdrDescriptorsOffset + IndexDescriptorSize);
    std::copy(t.Bytes.begin(), t.Bytes.end(), image.begin() + HdrDescriptorsOffset + TextSlot * IndexDescriptorSize);
    file.TakeHeaderImage(image.data());
    EXPECT_EQ(CodeOf([&] { file.VerifyHeader(Fields); }), KORVEL_HEADERCORRUPT) << c.What;
    file.CloseIndexFile();
  }
}

TEST_F(IndexFileTest, NoPrimaryKeyAllowsAnEmptySlotZero) {
  TIndexFile file;
  Prepare(file);
  file.CreateIndexFile();
  EXPECT_EQ(CodeOf([&] { file.VerifyHeader(Fields); }), KORVEL_HEADERCORRUPT);
  file.SetNoPrimaryKey(true);
  EXPECT_NO_THROW(file.VerifyHeader(Fields));
  // An empty slot 0 that still claims a key size would hand pages a key of garbage length.
  TIndexDescriptor primary = file.GetIndexDescriptor(PrimarySlot);
  primary.SetKeySize(5);
  file.PutIndexDescriptor(PrimarySlot, primary);
  file.SetNoPrimaryKey(true);
  EXPECT_EQ(CodeOf([&] { file.VerifyHeader(Fields); }), KORVEL_HEADERCORRUPT);
}

TEST_F(IndexFileTest, ImpossibleCountsAreRefusedOnReading) {
  TIndexFile file;
  CreateDefined(file);
  Patch(file, HdrSecondaryCountOffset, {31});
  EXPECT_EQ(CodeOf([&] { file.ReadHeader(); }), KORVEL_HEADERCORRUPT);
  Patch(file, HdrSecondaryCountOffset, {1});
  Patch(file, HdrNextPageOffset, {0, 0, 0, 0});
  EXPECT_EQ(CodeOf([&] { file.ReadHeader(); }), KORVEL_HEADERCORRUPT);
}

TEST_F(IndexFileTest, EncryptedFileRoundTripsScrambled) {
  auto build = [&](bool encrypted, const std::string& name) {
    TTableStandIn table;
    table.Encrypted = encrypted;
    TIndexFile file(&table);
    file.FileName = Path(name);
    file.CreateIndexFile();
    file.DefinePrimaryIndex(Primary());
    file.AddSecondaryIndex(Secondary("ByName"), Fields);
    file.SetRootPage(1, AppendLeaf(file, 1, 40));
    file.FlushPages();
    file.WriteHeader();
    file.CloseIndexFile();
    EXPECT_GT(table.WriteMarks, 0);
    return ReadDiskFile(name);
  };
  const std::string plain = build(false, "PLAIN.IDX");
  const std::string scrambled = build(true, "SECRET.IDX");
  ASSERT_EQ(plain.size(), scrambled.size());
  EXPECT_NE(plain.substr(0, 4096), scrambled.substr(0, 4096));
  EXPECT_NE(plain.substr(4096), scrambled.substr(4096));

  TTableStandIn table;
  table.Encrypted = true;
  TIndexFile file(&table);
  file.FileName = Path("SECRET.IDX");
  file.OpenIndexFile();
  EXPECT_NO_THROW(file.VerifyHeader(Fields));
  TPage* page = Get(file, 1, file.GetRootPage(1));
  EXPECT_EQ(page->EntryCount, 40);
  EXPECT_EQ(page->Key(3)[1], 'D');
  file.ReleasePage(page);
}

TEST_F(IndexFileTest, BadPagesAndNumbersAreIndexCorrupt) {
  TIndexFile file;
  CreateDefined(file);
  const std::uint32_t leaf = AppendLeaf(file, 0, 2);
  const std::uint32_t branch = AppendLeaf(file, 0, 1);
  file.FlushPages();
  file.WriteHeader();
  file.DiscardPages();

  EXPECT_EQ(CodeOf([&] { Get(file, 0, 0); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(CodeOf([&] { Get(file, 0, 9); }), KORVEL_INDEXCORRUPT);  // past the next page

  std::vector<std::uint8_t> count(2);
  StoreLE<std::int16_t>(count.data(), 30000);
  Patch(file, std::int64_t(leaf) * 4096 + PageEntryCountOffset, count);
  EXPECT_EQ(CodeOf([&] { Get(file, 0, leaf); }), KORVEL_INDEXCORRUPT);
  EXPECT_EQ(file.CachedPageCount(0), 0u);

  // A branch whose child lies past the last page, or a page linked to itself.
  std::vector<std::uint8_t> type = {ptRootBranch};
  Patch(file, std::int64_t(branch) * 4096 + PageTypeOffset, type);
  std::vector<std::uint8_t> child(4);
  StoreLE<std::uint32_t>(child.data(), 77);
  Patch(file, std::int64_t(branch) * 4096 + PageEntriesOffset + 5, child);
  EXPECT_EQ(CodeOf([&] { Get(file, 0, branch); }), KORVEL_INDEXCORRUPT);
  StoreLE<std::uint32_t>(child.data(), branch);
  Patch(file, std::int64_t(branch) * 4096 + PageEntriesOffset + 5, {1, 0, 0, 0});
  Patch(file, std::int64_t(branch) * 4096 + PageNextOffset, child);
  EXPECT_EQ(CodeOf([&] { Get(file, 0, branch); }), KORVEL_INDEXCORRUPT);
}

TEST_F(IndexFileTest, FreeListThatLoopsIsIndexCorrupt) {
  TIndexFile file;
  CreateDefined(file);
  const std::uint32_t n = AppendLeaf(file, 0, 1);
  TPage* page = Get(file, 0, n);
  file.FreePage(page);
  page->NextPage = n;  // a damaged list: the page names itself as the next free page
  file.ReleasePage(page);
  bool changed = false;
  EXPECT_EQ(CodeOf([&] { file.AllocatePage(nullptr, 0, changed); }), KORVEL_INDEXCORRUPT);
}

TEST_F(IndexFileTest, ShortFileIsIndexCorrupt) {
  TIndexFile file;
  CreateDefined(file);
  file.SetNextPageNumber(3);  // the header claims pages that were never written
  EXPECT_EQ(CodeOf([&] { Get(file, 0, 2); }), KORVEL_INDEXCORRUPT);
}

TEST_F(IndexFileTest, CacheRecyclesLeastRecentlyUsedAndGrowsWhenAllAreBusy) {
  TTableStandIn table;  // 16384 bytes: two pages per slot
  TIndexFile file(&table);
  CreateDefined(file);
  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(AppendLeaf(file, 1, 1));
  file.FlushPages();
  file.TrimPageCache();
  EXPECT_EQ(file.CacheLimit(), 2u);
  EXPECT_EQ(file.CachedPageCount(1), 2u);

  for (std::uint32_t n : pages) file.ReleasePage(Get(file, 1, n));
  EXPECT_EQ(file.CachedPageCount(1), 2u);
  EXPECT_LE(file.SparePageCount(), TPageCachePolicy::Tuning.MaxPooled);

  // All cached pages busy: the capacity grows by 4.
  std::vector<TPage*> held;
  for (std::uint32_t n : pages) held.push_back(Get(file, 1, n));
  EXPECT_EQ(file.CachedPageCount(1), 4u);
  EXPECT_EQ(file.CacheCapacity(1), 6u);
  for (TPage* page : held) file.ReleasePage(page);
  file.TrimPageCache();
  EXPECT_EQ(file.CachedPageCount(1), 2u);
  EXPECT_EQ(file.CacheCapacity(1), 2u);
}

TEST_F(IndexFileTest, ModifiedPagesAreFlushedRatherThanGrowingTheCache) {
  TTableStandIn table;
  TCountingIndexFile file(&table);
  CreateDefined(file);
  for (int i = 0; i < 3; ++i) AppendLeaf(file, 1, 1);  // the third append finds two modified pages
  EXPECT_EQ(file.Writes.size(), 1u);
  EXPECT_EQ(file.CacheCapacity(1), 2u);

  table.WriteLock = true;  // under the write lock nothing is written early: the cache grows
  file.Writes.clear();
  for (int i = 0; i < 3; ++i) AppendLeaf(file, 1, 1);
  EXPECT_TRUE(file.Writes.empty());
  EXPECT_GT(file.CacheCapacity(1), 2u);
}

TEST_F(IndexFileTest, MissAsksTheCursorToSynchronise) {
  TTableStandIn table;
  TIndexFile file(&table);
  CreateDefined(file);
  const std::uint32_t n = AppendLeaf(file, 0, 1);
  file.FlushPages();
  TCursorStandIn cursor;
  file.ReleasePage(Get(file, 0, n, &cursor));
  EXPECT_EQ(cursor.Misses, 0);  // a hit

  file.DiscardPages();
  cursor.DropCaches = [&] { file.DiscardPages(); };
  cursor.ChangeOnEveryMiss = true;
  bool changed = false;
  EXPECT_EQ(file.GetPage(&cursor, 0, n, false, changed), nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ(cursor.Misses, 1);

  table.SessionSettings.StrictChangeDetection = true;
  TPage* page = file.GetPage(&cursor, 0, n, false, changed);
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(cursor.Misses, 1);
  file.ReleasePage(page);
}

TEST_F(IndexFileTest, ChangeCounterSeenByAnotherReader) {
  TIndexFile writer;
  CreateDefined(writer);
  writer.CloseIndexFile();  // a created file is exclusive while its creator holds it
  writer.OpenIndexFile();
  TIndexFile reader;
  Prepare(reader);
  reader.OpenIndexFile();
  EXPECT_FALSE(reader.RereadHeaderIfChanged());
  writer.IncRecordCount();
  writer.WriteHeader();
  EXPECT_TRUE(reader.RereadHeaderIfChanged());
  EXPECT_EQ(reader.GetRecordCount(), 1);
  EXPECT_EQ(reader.GetChangeCounter(), writer.GetChangeCounter());
  const std::int32_t counter = writer.GetChangeCounter();
  writer.WriteHeader();  // not modified, not forced: nothing happens
  EXPECT_EQ(writer.GetChangeCounter(), counter);
  writer.WriteHeader(true);
  EXPECT_EQ(writer.GetChangeCounter(), counter + 1);
}

TEST_F(IndexFileTest, ChangeCounterWrapsAtItsLargestValue) {
  TIndexFile file;
  CreateDefined(file);
  std::vector<std::uint8_t> stored(file.HeaderImage(), file.HeaderImage() + IndexHeaderSize);
  StoreLE<std::int32_t>(stored.data() + HdrChangeCounterOffset, INT32_MAX);
  file.TakeHeaderImage(stored.data());
  file.WriteHeader(true);
  EXPECT_EQ(file.GetChangeCounter(), INT32_MIN);
}

TEST_F(IndexFileTest, EmptyingKeepsDescriptorsAndDropsTrees) {
  TIndexFile file;
  CreateDefined(file);
  file.SetRootPage(1, AppendLeaf(file, 1, 5));
  file.SetAuxiliaryPage(TextSlot, AppendLeaf(file, 0, 1));
  file.SetRecordCount(5);
  file.FlushPages();
  file.WriteHeader();
  file.EmptyIndexFile();
  file.WriteHeader();
  EXPECT_EQ(file.GetSize(), 4096);
  EXPECT_EQ(file.NextPageNumber(), 1u);
  EXPECT_EQ(file.GetRecordCount(), 0);
  EXPECT_EQ(file.GetRootPage(1), 0u);
  EXPECT_EQ(file.GetAuxiliaryPage(TextSlot), 0u);
  EXPECT_EQ(file.GetIndexDescriptor(1).Name(), "ByName");
  EXPECT_NO_THROW(file.VerifyHeader(Fields));
}

TEST_F(IndexFileTest, RemovedIndexKeepsItsFreePagesForTheNextOne) {
  TIndexFile file;
  CreateDefined(file);
  file.AddSecondaryIndex(Secondary("Second", 2), Fields);
  const std::uint32_t n = AppendLeaf(file, 1, 1);
  TPage* page = Get(file, 1, n);
  file.FreePage(page);
  file.ReleasePage(page);
  file.RemoveSecondaryIndex(1);
  EXPECT_EQ(file.SecondaryCount(), 1);
  EXPECT_EQ(file.GetIndexDescriptor(1).Name(), "Second");
  EXPECT_EQ(file.GetIndexDescriptor(2).Name(), "ByName");
  EXPECT_EQ(file.GetFreeListHead(2), n);
  EXPECT_EQ(file.AddSecondaryIndex(Secondary("Third"), Fields), 2);
  EXPECT_EQ(file.GetFreeListHead(2), n);
  EXPECT_EQ(file.GetRootPage(2), 0u);
  bool changed = false;
  TPage* reused = file.AllocatePage(nullptr, 2, changed);
  EXPECT_EQ(reused->PageNumber, n);
  file.ReleasePage(reused);

  file.RemoveSecondaryIndex(0);
  EXPECT_TRUE(file.NoPrimaryKey());
  EXPECT_NO_THROW(file.VerifyHeader(Fields));
}

TEST_F(IndexFileTest, SecondaryIndexChecks) {
  TIndexFile file;
  CreateDefined(file);
  EXPECT_EQ(CodeOf([&] { file.AddSecondaryIndex(Secondary("  "), Fields); }), KORVEL_INDEXNAMEREQUIRED);
  EXPECT_EQ(CodeOf([&] { file.AddSecondaryIndex(Secondary("9Lives"), Fields); }), KORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(CodeOf([&] { file.AddSecondaryIndex(Secondary("Memo", 3), Fields); }), KORVEL_SEARCHCOLREQD);
  for (int i = 2; i <= 30; ++i) file.AddSecondaryIndex(Secondary("Index" + std::to_string(i), 2), Fields);
  EXPECT_EQ(file.SecondaryCount(), 30);
  EXPECT_EQ(CodeOf([&] { file.AddSecondaryIndex(Secondary("One more", 2), Fields); }), KORVEL_INDEXLIMIT);
  EXPECT_NO_THROW(file.VerifyHeader(Fields));
}

TEST_F(IndexFileTest, PutDescriptorResetsRootAndReserved) {
  TIndexFile file;
  CreateDefined(file);
  file.SetRootPage(1, AppendLeaf(file, 1, 1));
  TIndexDescriptor d = Secondary("ByName");
  d.SetRootPage(1);
  std::fill(d.Bytes.begin() + IdxReserved102Offset, d.Bytes.end(), 0xAB);
  d.Bytes[IdxReserved94Offset] = 7;
  file.PutIndexDescriptor(1, d);
  const TIndexDescriptor stored = file.GetIndexDescriptor(1);
  EXPECT_EQ(stored.RootPage(), 0u);
  EXPECT_EQ(stored.Bytes[IdxReserved94Offset], 0);
  EXPECT_EQ(stored.Bytes[IndexDescriptorSize - 1], 0);
}

TEST_F(IndexFileTest, MissingFileIsCreatedAnew) {
  TIndexFile file;
  Prepare(file);
  EXPECT_TRUE(file.OpenOrRecreateIndexFile());
  EXPECT_FALSE(file.HeaderModified());
  file.CloseIndexFile();
  EXPECT_EQ(ReadDiskFile("PREDMETY.IDX").size(), 4096u);
  EXPECT_FALSE(file.OpenOrRecreateIndexFile());
  EXPECT_EQ(file.GetIndexDescriptor(TextSlot).Name(), "Sys Text");
}

}  // namespace
}  // namespace korvel::index
