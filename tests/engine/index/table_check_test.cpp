// The deep table check: a healthy table passes, each kind of damage is one finding, nothing is
// written, a lost index file is reported rather than recreated.
#include "engine/tables/table_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/storage/blob_buffer.h"
#include "engine/tables/table_definition_validation.h"
#include "table_writer.h"

namespace korvel::index::testing {
namespace {

namespace fs = std::filesystem;
using storage::TDataTable;

// The secondary indexes take slots 1 and 2 in the order CheckedDefinition adds them, so a change
// of that order must be made here too.
constexpr std::uint8_t ByNameSlot = 1;
constexpr std::uint8_t ByNumSlot = 2;
constexpr std::size_t NotesField = 3;  // position in the field list

storage::TTableDefinition CheckedDefinition(bool encrypted) {
  using namespace storage;
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(Field(2, "Name", fldString, fldstNone, 20));
  fields.push_back(Field(3, "Num", fldInteger));
  fields.push_back(Field(4, "Notes", fldBlob, fldstMemo));
  ValidateFieldDefinitions(fields, {});
  definition.PrimaryIndex = IndexOn("", 1, true, false, fields);
  definition.SecondaryIndexes.push_back(IndexOn("ByName", 2, false, false, fields));
  definition.SecondaryIndexes.push_back(IndexOn("ByNum", 3, false, true, fields));
  // A word index on the memo: one word for each memo of one repeated letter.
  definition.TextIndex.SetFieldCount(1);
  // Index definitions name a field by its number, counted from 1: Notes is field 4 here but sits
  // at position 3, NotesField, in the field list.
  definition.TextIndex.SetFieldNumber(0, 4);
  if (encrypted) {
    definition.Data.Encrypted = true;
    definition.Data.Password = "Secret";
  }
  return definition;
}

//! Deletes a record as the cursor does: its keys (the words of its memo among them), its
//! blobs, then its slot.
void DeleteItem(TDataTable& table, std::int32_t recordNo) {
  // The image holds only a reference to the memo, so the keys must go while the memo's blocks can
  // still be read for its words. The copy of the image keeps the reference at hand whatever the
  // later steps do to the slot.
  UnderWriteLock(table, [&] {
    storage::TRecord* record = nullptr;
    table.DataFile.GetRecord(nullptr, recordNo, record);
    std::vector<std::uint8_t> image(record->Image(), record->Image() + record->ImageSize());
    MaintenanceOf(table).UpdateKeysForDelete(image.data(), recordNo);
    const auto& notes = table.DataFile.Fields()[NotesField];
    // A first block of 0 means the record has no memo, so there is no chain to free.
    if (auto reference = storage::GetBlobReference(image, notes); reference && reference->FirstBlock != 0) {
      std::int32_t first = std::int32_t(reference->FirstBlock);
      table.BlobFile.FreeChain(nullptr, first, reference->Stamp, false);
    }
    table.DataFile.FreeRecord(record);
    table.DataFile.ReleaseRecord(record);
    return 0;
  });
}

// Returns the record number the new record got, which is a reused slot when one is free. The
// values follow from `i` alone, so every build gives the same table: i = 16 gives the name N12,
// Num 3 and a memo of 642 bytes in two blocks.
std::int32_t InsertItem(TDataTable& table, int i) {
  return InsertTestRecord(table, [&](std::span<std::uint8_t> image, const auto& fields) {
    // Only 50 names come out, so records 1 and 51 are both N7 and ByName has to hold entries with
    // equal names. Num repeats in the same way every 13 records.
    storage::PutString(image, fields[1], "N" + std::to_string(i * 7 % 50));
    storage::PutInteger(image, fields[2], i % 13);
    if (i % 4 == 0) {
      // Up to four blocks of 494 data bytes.
      storage::TBlobBuffer memo;
      // The length is 50 to 1549 bytes: i = 12 gives 50 + 444 = 494, exactly one block, and i = 40
      // gives 50 + 1480 = 1530, which takes four. The whole memo is one letter, so it adds a
      // single word to the text index.
      memo.Data.assign(std::size_t(50 + i * 37 % 1500), std::uint8_t('a' + i % 26));
      // WriteTo comes before the reference is put into the image, because the first block and the
      // stamp are known only once the memo is written.
      memo.WriteTo(table.BlobFile, table.DataFile.NextBlobStamp());
      storage::PutBlobReference(image, fields[NotesField],
                                {std::uint32_t(memo.FirstBlock), memo.BlobStamp});
    }
  });
}

//! What the template table holds, for picking what to damage.
struct TModel {
  // Record numbers. A slot that was deleted and then filled again moves back from Deleted to Live.
  std::set<std::int32_t> Live;
  std::set<std::int32_t> Deleted;
  // Records without a memo have no entry here, so its size is also the number of blob chains a
  // check should count.
  std::map<std::int32_t, std::int32_t> MemoBlocks;  // live record -> blocks of its memo
};

// The template table is built once for the suite, and each test works on its own copy of the
// files. A test may therefore damage them in any way without disturbing the others, but must treat
// TemplateDir and Model as read-only.
class TableCheckTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "korvel-check-template-XXXXXX").string();
    // mkdtemp writes the final name over the X characters of `pattern`, so the string is the
    // directory's path from here on.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    TemplateDir = new std::string(pattern);
    Model = new TModel;
    BuildTable(*TemplateDir, false, *Model);
  }
  static void TearDownTestSuite() {
    // With an error code, remove_all reports a failure instead of throwing, so a leftover
    // directory can't fail the suite.
    std::error_code ignored;
    fs::remove_all(*TemplateDir, ignored);
    delete TemplateDir;
    delete Model;
  }

  // 400 records, two in three of the first 300 deleted (with their memos), 20 inserted again.
  static void BuildTable(const std::string& dir, bool encrypted, TModel& model, int count = 400) {
    // The model is filled while the table is built. With the default count, 200 of the first 300
    // records go and 20 come back, which leaves 220 live records and 180 free slots, among them
    // plenty of free blocks and pages for the damage tests.
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", dir);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.CreateTable("ITEMS", false, false, CheckedDefinition(encrypted), table), 0);
    for (int i = 1; i <= count; ++i) model.Live.insert(InsertItem(*table, i));
    // The loop index serves as the record number, which holds because a new table numbers its
    // records from 1 without gaps. Records divisible by 3 stay.
    for (int i = 1; i <= count * 3 / 4; ++i)
      if (i % 3 != 0) {
        DeleteItem(*table, i);
        model.Live.erase(i);
        model.Deleted.insert(i);
      }
    // These records land in freed slots, so their numbers differ from `i` and the model must use
    // what InsertItem returns. The table stays at 400 slots, as the healthy-table test expects.
    for (int i = count + 1; i <= count + count / 20; ++i) {
      const std::int32_t recordNo = InsertItem(*table, i);
      model.Deleted.erase(recordNo);
      model.Live.insert(recordNo);
    }
    // Memo lengths are read back from the finished table rather than worked out from `i`, because
    // the reused slots no longer match their loop index.
    for (std::int32_t recordNo : model.Live) {
      storage::TRecord* record = nullptr;
      table->DataFile.GetRecord(nullptr, recordNo, record);
      auto reference = storage::GetBlobReference(record->ImageBytes(), table->DataFile.Fields()[NotesField]);
      table->DataFile.ReleaseRecord(record);
      if (!reference || reference->FirstBlock == 0) continue;
      std::int32_t blocks = 0;
      // Follows the chain to the link 0 that ends it, counting blocks. The link is read before the
      // block is released.
      for (std::int32_t block = std::int32_t(reference->FirstBlock); block != 0; ++blocks) {
        storage::TBlock* b = nullptr;
        table->BlobFile.GetBlock(nullptr, block, b);
        block = b->NextBlock();
        table->BlobFile.ReleaseBlock(b);
      }
      model.MemoBlocks[recordNo] = blocks;
    }
    // The table must be closed here: SetUp copies the plain files, so everything has to be in them
    // by then.
    ASSERT_EQ(directory.CloseTable(table, false, false, false), 0);
    session.CloseDirectory(directory);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-check-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    for (const auto& entry : fs::directory_iterator(*TemplateDir))
      fs::copy_file(entry.path(), Dir + "/" + entry.path().filename().string());
    Session = std::make_unique<storage::TDataSession>();
    Directory = &Session->OpenDirectory("DB", Dir);
  }
  void TearDown() override {
    // The directory and the session are closed before their files are removed.
    Session->CloseDirectory(*Directory);
    Session.reset();
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }

  //! Runs `change` on the open table; it may read anything and write under the write lock.
  void WithTable(const std::function<void(TDataTable&)>& change) {
    // Opening and closing around `change` puts its writes into the files before Patch or Check
    // looks at them. A failed ASSERT leaves only this function, so the calling test still runs on
    // to its own expectations.
    TDataTable* table = nullptr;
    ASSERT_EQ(Directory->OpenTable("ITEMS", {}, table), 0);
    change(*table);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  //! Writes bytes straight into a closed file of the table.
  void Patch(const char* extension, std::int64_t offset, std::uint32_t value) const {
    // Opening for both input and output keeps the file's contents; output alone would empty it.
    // Exactly four bytes are replaced, lowest byte first.
    std::fstream file(Dir + "/ITEMS" + extension, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bytes[4];
    storage::StoreLE<std::uint32_t>(bytes, value);
    file.seekp(offset);
    file.write(reinterpret_cast<const char*>(bytes), 4);
  }

  static std::vector<std::uint8_t> ImageOf(TDataTable& table, std::int32_t recordNo) {
    storage::TRecord* record = nullptr;
    table.DataFile.GetRecord(nullptr, recordNo, record);
    // The caller gets a copy, so the record can be released at once and later edits to the image
    // never reach the table.
    std::vector<std::uint8_t> image(record->Image(), record->Image() + record->ImageSize());
    table.DataFile.ReleaseRecord(record);
    return image;
  }
  // Builds the key that `image` would have in the index `slot`. The image need not be what the
  // table stores: WrongKey passes an altered copy to get a key that does not fit the record.
  static std::vector<std::uint8_t> KeyOf(TDataTable& table, std::uint8_t slot, const std::vector<std::uint8_t>& image) {
    TTestMaintenance maintenance(table);
    std::vector<std::uint8_t> key(maintenance.Tree(slot).KeySize());
    maintenance.Tree(slot).Keys().BuildKey(image.data(), key.data());
    return key;
  }
  // The record must have a memo, as those in Model->MemoBlocks do, because the result is used
  // without a test for an empty reference.
  static storage::TBlobReference MemoOf(TDataTable& table, std::int32_t recordNo) {
    const auto image = ImageOf(table, recordNo);
    return *storage::GetBlobReference(image, table.DataFile.Fields()[NotesField]);
  }
  static std::int32_t NextBlockOf(TDataTable& table, std::int32_t blockNo) {
    storage::TBlock* block = nullptr;
    table.BlobFile.GetBlock(nullptr, blockNo, block);
    const std::int32_t next = block->NextBlock();
    table.BlobFile.ReleaseBlock(block);
    return next;
  }
  //! A live record whose memo has at least two blocks.
  static std::int32_t LongMemoRecord(int which = 0) {
    // `which` counts down only on memos that are long enough, since the block test comes first.
    // With 1, the first long memo is passed over and the second, in record order, is returned.
    for (const auto& [record, blocks] : Model->MemoBlocks)
      if (blocks >= 2 && which-- == 0) return record;
    ADD_FAILURE() << "no long memo";
    return 0;
  }

  TTableCheckReport Check() { return CheckTable(*Directory, "ITEMS"); }

  //! Checks and expects exactly the one finding (page and block only when given).
  void ExpectOne(const TCheckFinding& expected) {
    const TTableCheckReport report = Check();
    // This has to be an ASSERT because the next line takes element 0. It also makes each damage
    // test prove that one fault does not set off further findings.
    ASSERT_EQ(report.FindingCount(), 1u) << Lines(report);
    const TCheckFinding& found = report.Findings[0];
    EXPECT_EQ(found.Area, expected.Area) << Lines(report);
    // Slot and RecordNo are compared even when the caller leaves them out, so a finding that
    // concerns no index or record must carry the default values there.
    EXPECT_EQ(found.Slot, expected.Slot) << Lines(report);
    EXPECT_EQ(found.RecordNo, expected.RecordNo) << Lines(report);
    // A page number of 0 stands for not given; the same goes for the block below. Tests leave them
    // out where the place can't be known beforehand.
    if (expected.PageNo != 0) {
      EXPECT_EQ(found.PageNo, expected.PageNo) << Lines(report);
    }
    if (expected.BlockNo != 0) {
      EXPECT_EQ(found.BlockNo, expected.BlockNo) << Lines(report);
    }
    EXPECT_NE(found.Text.find(expected.Text), std::string::npos) << Lines(report);
  }

public:
  // Public because the encrypted test is a plain TEST outside this fixture. With 120 records, 60
  // are deleted and 6 inserted again, which leaves 66 live.
  static void BuildEncrypted(const std::string& dir, TModel& model) { BuildTable(dir, true, model, 120); }
  static std::string LinesOf(const TTableCheckReport& report) { return Lines(report); }

protected:

  static std::string Lines(const TTableCheckReport& report) {
    std::string lines;
    for (const auto& finding : report.Findings) lines += DescribeFinding(finding) + "\n";
    return lines;
  }

  static inline std::string* TemplateDir = nullptr;
  static inline TModel* Model = nullptr;
  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  storage::TDataDirectory* Directory = nullptr;
};

TEST_F(TableCheckTest, HealthyTablePassesAndCountsWhatItRead) {
  const TTableCheckReport report = Check();
  EXPECT_TRUE(report.Passed()) << Lines(report);
  EXPECT_EQ(report.TableName, "ITEMS");
  const auto live = std::int32_t(Model->Live.size());
  EXPECT_EQ(report.RecordSlots, 400);
  EXPECT_EQ(report.LiveRecords, live);
  EXPECT_EQ(report.IndexesChecked, 5u);  // primary, ByName, ByNum, Sys Deleted, Sys Text
  // Each live record has one entry in the primary index, ByName and ByNum, each of the 400 slots
  // has one in Sys Deleted, and each memo gives one word. With 220 live records and 55 memos that
  // is 660 + 400 + 55 = 1115.
  EXPECT_EQ(report.IndexEntries, 3u * live + 400u + Model->MemoBlocks.size());
  EXPECT_EQ(report.BlobChains, Model->MemoBlocks.size());
  EXPECT_TRUE(report.Notes.empty());
}

// Guards the other tests: without a free slot, a free block and a free index page in the template,
// the free-list damage below would have nothing to work on.
TEST_F(TableCheckTest, TemplateHasWhatTheDamageNeeds) {
  WithTable([&](TDataTable& table) {
    EXPECT_NE(table.DataFile.Header().FirstFreeRecord, 0);
    EXPECT_NE(table.BlobFile.FirstFreeBlock, 0);
    bool freePages = false;
    for (std::uint8_t slot = 0; slot <= DeletedSlot; ++slot) freePages |= table.IndexFile.GetFreeListHead(slot) != 0;
    EXPECT_TRUE(freePages);
  });
}

TEST_F(TableCheckTest, CheckWritesNothing) {
  // Maps each file name to its bytes, so a file that is added or removed shows up as well as one
  // that changes.
  auto contents = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  };
  const auto before = contents();
  // The time catches what the contents can't: an index file written again with the same bytes.
  const auto times = fs::last_write_time(Dir + "/ITEMS.IDX");
  EXPECT_TRUE(Check().Passed());
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(fs::last_write_time(Dir + "/ITEMS.IDX"), times);
}

TEST_F(TableCheckTest, MissingIndexFileIsReportedNotRecreated) {
  fs::remove(Dir + "/ITEMS.IDX");
  const TTableCheckReport report = Check();
  ASSERT_EQ(report.FindingCount(), 1u) << Lines(report);
  EXPECT_EQ(report.Findings[0].Area, TCheckArea::caFiles);
  EXPECT_NE(report.Findings[0].Text.find("index file"), std::string::npos);
  EXPECT_FALSE(fs::exists(Dir + "/ITEMS.IDX"));
}

TEST_F(TableCheckTest, DamagedHeaderStopsTheCheckWithOneFinding) {
  // Puts a root page number far past the end of this small index file into the descriptor of
  // ByName. The single finding belongs to caFiles, not caIndex, so the check must stop at the
  // header and not go on into the tree.
  Patch(".IDX", HdrDescriptorsOffset + IndexDescriptorSize * ByNameSlot + IdxRootPageOffset, 999999);
  const TTableCheckReport report = Check();
  ASSERT_EQ(report.FindingCount(), 1u) << Lines(report);
  EXPECT_EQ(report.Findings[0].Area, TCheckArea::caFiles);
}

// Each damage below, made through the storage layers or straight into the files, must come
// out as exactly one finding.

TEST_F(TableCheckTest, EntryPointingAtDeletedRecord) {
  const std::int32_t deleted = *Model->Deleted.begin();
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      // The deleted slot keeps its old values: its key, left behind in one index.
      const auto key = KeyOf(table, ByNameSlot, ImageOf(table, deleted));
      TTestMaintenance maintenance(table);
      // Going through the tree keeps its counts and order right, so the entry's deleted record is
      // the only thing wrong.
      maintenance.Tree(ByNameSlot).InsertKey(key.data(), std::uint32_t(deleted));
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = ByNameSlot, .RecordNo = deleted, .Text = "deleted record"});
}

TEST_F(TableCheckTest, LiveRecordMissingFromSecondaryIndex) {
  // The highest live record is 400, which was never deleted.
  const std::int32_t live = *Model->Live.rbegin();
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      const auto key = KeyOf(table, ByNumSlot, ImageOf(table, live));
      TTestMaintenance maintenance(table);
      maintenance.Tree(ByNumSlot).DeleteExistingKey(key.data());
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = ByNumSlot, .RecordNo = live, .Text = "has no entry"});
}

TEST_F(TableCheckTest, AWordOfARecordMissingFromTheTextIndex) {
  // The lowest live record that has a memo, and so a word to lose.
  const std::int32_t live = Model->MemoBlocks.begin()->first;
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      TTestMaintenance maintenance(table);
      std::vector<std::vector<std::uint8_t>> keys;
      const auto image = ImageOf(table, live);
      maintenance.Words->TextKeys(image.data(), maintenance.Tree(TextSlot).Keys(), keys);
      // One word is expected because the memo is one repeated letter; `at(0)` below throws if
      // there is none.
      EXPECT_EQ(keys.size(), 1u);
      maintenance.Tree(TextSlot).DeleteExistingKey(keys.at(0).data());
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = TextSlot, .RecordNo = live, .Text = "of field Notes has no entry"});
}

TEST_F(TableCheckTest, AWordTheRecordDoesNotHaveInTheTextIndex) {
  const std::int32_t live = *Model->Live.begin();
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      TTestMaintenance maintenance(table);
      const auto image = ImageOf(table, live);
      std::vector<std::uint8_t> key(kTextKeySize);
      // The key is the record's own in all but the word: it carries the record's autoinc value and
      // the number of Notes. The finding shows the word in capitals although it is passed in small
      // letters.
      maintenance.Tree(TextSlot).Keys().BuildTextKey(4, "stray", storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc),
                                                     key.data());
      maintenance.Tree(TextSlot).InsertKey(key.data(), std::uint32_t(live));
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = TextSlot, .RecordNo = live,
             .Text = "holds the word \"STRAY\" of field 4, which the record's text does not have"});
}

TEST_F(TableCheckTest, WrongKey) {
  const std::int32_t live = *Model->Live.begin();
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      auto image = ImageOf(table, live);
      // The true key must be built before the image is altered, because ReplaceKey needs it to
      // find the entry. Only the copy gets the new name; the stored record keeps its own.
      const auto key = KeyOf(table, ByNameSlot, image);
      storage::PutString(image, table.DataFile.Fields()[1], "Wrong");
      const auto wrong = KeyOf(table, ByNameSlot, image);
      TTestMaintenance maintenance(table);
      maintenance.Tree(ByNameSlot).ReplaceKey(key.data(), wrong.data(), std::uint32_t(live));
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = ByNameSlot, .RecordNo = live, .Text = "key differs"});
}

TEST_F(TableCheckTest, WrongSubtreeCount) {
  std::uint32_t root = 0;
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      root = table.IndexFile.GetRootPage(ByNameSlot);
      bool changed = false;
      TPage* page = table.IndexFile.GetPage(nullptr, ByNameSlot, root, false, changed);
      // The damage needs a root that is a branch, since it changes the count kept for a subtree.
      // The entries themselves stay as they are.
      EXPECT_TRUE(page->IsBranch());
      page->SetSubtreeCount(1, page->SubtreeCount(1) + 1);
      // Marks the page as changed so that the new count gets written.
      page->Modified = true;
      table.IndexFile.ReleasePage(page);
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caIndex, .Slot = ByNameSlot, .PageNo = root, .Text = "subtree count of entry 1"});
}

TEST_F(TableCheckTest, RecordCountOffByOne) {
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      // Raises only the count kept in the index file; no record or key is added, so the two no
      // longer agree.
      table.IndexFile.IncRecordCount();
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caRecordCount, .Text = "counts"});
}

TEST_F(TableCheckTest, FreeSlotChainWithLoop) {
  std::int32_t head = 0;
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      head = table.DataFile.Header().FirstFreeRecord;
      std::int32_t last = head;
      for (;;) {
        // In a free slot, the four bytes after the first hold the number of the next free slot,
        // and 0 ends the chain.
        const std::int32_t next = storage::LoadLE<std::int32_t>(ImageOf(table, last).data() + 1);
        if (next == 0) break;
        last = next;
      }
      EXPECT_NE(last, head);
      storage::TRecord* record = nullptr;
      table.DataFile.GetRecord(nullptr, last, record);
      // Linking the last slot back to the head leaves every free slot on the chain, so the loop is
      // the only damage. The head is the first slot met twice, which is why the finding names it.
      record->SetLink(head);
      record->Modified = true;
      table.DataFile.ReleaseRecord(record);
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caFreeSlots, .RecordNo = head, .Text = "loops"});
}

TEST_F(TableCheckTest, FreePageListPointingPastTheEnd) {
  std::uint8_t slot = 0;
  std::uint32_t last = 0;
  std::uint32_t pages = 0;
  WithTable([&](TDataTable& table) {
    while (table.IndexFile.GetFreeListHead(slot) == 0) ++slot;
    pages = table.IndexFile.PageCount();
    bool changed = false;
    // Walks to the last page of the list. Damaging the last link cuts off no other free page,
    // which could otherwise count as a second fault.
    for (std::uint32_t page = table.IndexFile.GetFreeListHead(slot); page != 0;) {
      last = page;
      TPage* free = table.IndexFile.GetPage(nullptr, slot, page, true, changed);
      page = free->NextPage;
      table.IndexFile.ReleasePage(free);
    }
  });
  // Patched after WithTable has closed the table. The link leads past the last page, and the
  // finding names the page that holds the link, not its target.
  Patch(".IDX", std::int64_t(last) * PageSize + PageNextOffset, pages + 7);
  ExpectOne({.Area = TCheckArea::caFreePages, .Slot = slot, .PageNo = last, .Text = "outside"});
}

TEST_F(TableCheckTest, BlobChainWithForeignStamp) {
  const std::int32_t record = LongMemoRecord();
  std::int32_t second = 0;
  std::int32_t stamp = 0;
  WithTable([&](TDataTable& table) {
    const auto memo = MemoOf(table, record);
    stamp = memo.Stamp;
    second = NextBlockOf(table, std::int32_t(memo.FirstBlock));
  });
  // Each block of a chain carries the stamp of the memo's reference. Only the second block's stamp
  // changes, so the chain can still be followed up to it.
  Patch(".BLB", storage::BlockOffset(second, 512) + storage::BlockBlobStampOffset, std::uint32_t(stamp + 1000));
  ExpectOne({.Area = TCheckArea::caBlobChain, .RecordNo = record, .BlockNo = second, .Text = "stamp"});
}

TEST_F(TableCheckTest, BlockInTwoChains) {
  const std::int32_t first = LongMemoRecord(0);
  const std::int32_t second = LongMemoRecord(1);
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      const auto memo = MemoOf(table, first);
      storage::TRecord* record = nullptr;
      table.DataFile.GetRecord(nullptr, second, record);
      // Both records now refer to the same chain with its right stamp, so only the sharing is
      // wrong. The lower record number comes first and owns the blocks, and the finding falls on
      // the second. The second record's former chain, to which nothing points now, must not add a
      // finding.
      storage::PutBlobReference(record->ImageBytes(), table.DataFile.Fields()[NotesField], memo);
      record->Modified = true;
      table.DataFile.ReleaseRecord(record);
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caBlobChain,
             .RecordNo = second,
             .Text = "also belongs to the blob of record " + std::to_string(first)});
}

TEST_F(TableCheckTest, FreeBlockAlsoInChain) {
  const std::int32_t record = LongMemoRecord();
  std::int32_t second = 0;
  WithTable([&](TDataTable& table) {
    UnderWriteLock(table, [&] {
      // The second block is taken so that the memo's reference still leads to a block in use and
      // the fault lies inside the chain.
      second = NextBlockOf(table, std::int32_t(MemoOf(table, record).FirstBlock));
      // Freed while the memo still uses it.
      storage::TBlock* block = nullptr;
      table.BlobFile.GetBlock(nullptr, second, block);
      table.BlobFile.FreeBlock(block);
      table.BlobFile.ReleaseBlock(block);
      return 0;
    });
  });
  ExpectOne({.Area = TCheckArea::caBlobChain, .RecordNo = record, .BlockNo = second, .Text = "free-block chain"});
}

// Files others wrote may hold anything: the check reports or raises, never crashes or hangs.
TEST_F(TableCheckTest, RandomlyDamagedFilesNeverCrashTheCheck) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(11);
  int raised = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    // Every round starts from the undamaged template, so damage does not add up from one round to
    // the next.
    for (const auto& entry : fs::directory_iterator(*TemplateDir))
      fs::copy_file(entry.path(), Dir + "/" + entry.path().filename().string(), fs::copy_options::overwrite_existing);
    for (int n = 1 + int(random() % 6); n > 0; --n) {
      const char* extension = std::array{".DAT", ".IDX", ".BLB"}[random() % 3];
      const auto size = fs::file_size(Dir + "/ITEMS" + extension);
      // The offset stays at least five bytes before the end, so the four bytes written never make
      // the file longer.
      Patch(extension, std::int64_t(random() % (size - 4)), std::uint32_t(random()));
    }
    try {
      failed += Check().Passed() ? 0 : 1;
    } catch (const EKORVELEngineError&) {
      // An engine error counts as seen damage. Any other exception leaves the loop and fails the
      // test.
      ++raised;
    }
  }
  // Most damage is seen; a byte in a reserved area or a memo's text is not damage.
  EXPECT_GT(failed + raised, 150) << failed << " failed, " << raised << " raised";
}

TEST(TableCheckEncryptedTest, NeedsThePasswordAndReadsScrambledFiles) {
  std::string pattern = (fs::temp_directory_path() / "korvel-check-secret-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  TModel model;
  TableCheckTest::BuildEncrypted(pattern, model);
  {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory("DB", pattern);
    // This attempt must come before AddPassword, as the session keeps the password once it has it.
    try {
      CheckTable(directory, "ITEMS");
      ADD_FAILURE() << "checked without the password";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_NOTSUFFTABLERIGHTS);  // as an open without it
      EXPECT_EQ(error.ErrorTableName(), "ITEMS");
    }
    session.AddPassword("Secret");
    const TTableCheckReport report = CheckTable(directory, "ITEMS");
    EXPECT_TRUE(report.Passed()) << TableCheckTest::LinesOf(report);
    EXPECT_EQ(report.LiveRecords, std::int32_t(model.Live.size()));
    EXPECT_EQ(report.BlobChains, model.MemoBlocks.size());
    // The directory is closed, and the session ends with this block, before the files are removed.
    session.CloseDirectory(directory);
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

}  // namespace
}  // namespace korvel::index::testing
