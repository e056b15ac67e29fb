// What a cursor reads ahead and where it keeps it: a locked scan takes records and memo blocks
// from the slots and blocks its last read brought in without caching them, a search reads its
// record alone. Whatever was read ahead must never outlive another program's commit.
#include <gtest/gtest.h>

#include <string>

#include "changes_fixture.h"
#include "engine/storage/child_process.h"
#include "engine/tables/data_session.h"

namespace korvel::index {
namespace {

using testing::fCode;
using testing::fId;
using testing::fName;

class ReadAheadTest : public testing::ChangesTest {
protected:
  static constexpr std::int32_t Rows = 1000;

  void Fill() {
    CreateGoods();
    TDataCursor& writer = OpenGoods();
    Directory->StartTransaction();
    for (std::int32_t i = 1; i <= Rows; ++i) Add(writer, "Item " + std::to_string(i), i, MemoOf(i, 0));
    Directory->Commit(true, false);
    Cursors.clear();
  }
  static std::string MemoOf(std::int32_t id, int version) {
    return "memo " + std::to_string(id) + " version " + std::to_string(version) + std::string(150, 'x');
  }
  //! Another program gives record `id` a new name and a new memo of the same length, so that
  //! the memo's chain is rewritten in place.
  void ChangeInAnotherProgram(std::int32_t id) {
    storage::testing::TChildProcess other([&](storage::testing::TChildProcess&) {
      storage::TDataSession session;
      storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
      TDataCursor cursor(directory);
      cursor.SetTableName("GOODS");
      cursor.Open();
      std::vector<std::uint8_t> record = Seek(cursor, id);
      if (cursor.GetCurrentRecord(record.data(), true) != 0) return 3;
      PutString(cursor, record, fName, "Changed " + std::to_string(id));
      SetMemo(cursor, record, MemoOf(id, 1));
      cursor.ModifyRecord(record.data());
      cursor.Close();
      return 0;
    });
    ASSERT_EQ(other.Wait(), 0);
  }
  //! Steps `cursor` (natural order) from the first record to record `id`; returns its image.
  static std::vector<std::uint8_t> StepTo(TDataCursor& cursor, std::int32_t id) {
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    for (std::int32_t n = 0; n < id; ++n) EXPECT_EQ(cursor.GetNextRecord(record.data()), 0);
    return record;
  }
};

TEST_F(ReadAheadTest, ALockedScanKeepsItsRunOutsideTheCacheAndAnotherProgramsCommitShowsAtOnce) {
  Fill();
  TDataCursor& reader = OpenGoods();
  reader.SwitchToIndexNumber(NaturalOrder);
  storage::TDataTable& table = *reader.GetTable();
  for (const bool lockedAfter : {true, false}) {
    SCOPED_TRACE(lockedAfter ? "read again under LockTable" : "read again without a lock");
    const std::int32_t id = lockedAfter ? 5 : 7;
    // A scan under the table lock: records and memos come from what its reads brought in.
    table.DataFile.DropCachedRecords();
    table.BlobFile.DropCachedBlocks();
    reader.LockTable();
    std::vector<std::uint8_t> record = StepTo(reader, id);
    EXPECT_EQ(GetString(reader, record, fName), "Item " + std::to_string(id));
    EXPECT_EQ(Memo(reader, record), MemoOf(id, 0));
    ASSERT_EQ(reader.GetNextRecord(record.data()), 0);
    EXPECT_EQ(Memo(reader, record), MemoOf(id + 1, 0));
    // The steps cached only the record the scan started on (a jump), not the rest of the run.
    EXPECT_LE(table.DataFile.CachedRecordCount(), 1u);
    const std::vector<std::uint8_t> bookmark = [&] {
      std::vector<std::uint8_t> b(reader.GetBookmarkSize());
      reader.GetPriorRecord(record.data());
      reader.GetBookmark(b.data());
      return b;
    }();
    reader.UnlockTable();

    // Exactly the record (and the memo blocks) the reader read last changes.
    ChangeInAnotherProgram(id);

    if (lockedAfter) reader.LockTable();
    ASSERT_TRUE(reader.GotoBookmark(bookmark.data(), false, false));
    ASSERT_EQ(reader.GetCurrentRecord(record.data()), 0);
    EXPECT_EQ(GetInt(reader, record, fId), id);
    EXPECT_EQ(GetString(reader, record, fName), "Changed " + std::to_string(id));
    EXPECT_EQ(Memo(reader, record), MemoOf(id, 1));
    if (lockedAfter) reader.UnlockTable();
  }
}

TEST_F(ReadAheadTest, ASearchReadsItsRecordAloneAndAStepReadsTheRunAhead) {
  Fill();
  // A cache smaller than the table, as the defaults give it.
  TDataCursor& reader = OpenGoods();
  storage::TDataFile& file = reader.GetTable()->DataFile;
  ASSERT_LT(file.CacheLimit(), std::size_t(Rows));
  ASSERT_GT(file.ReadAheadRecords, 4);
  std::vector<std::uint8_t> record(reader.GetRecordSize());
  PutInt(reader, record, fCode, 100);
  reader.SwitchToIndex("ByCode");
  file.DropCachedRecords();
  ASSERT_TRUE(reader.FindKey(false, record.data(), record.data(), 0, false, 0));
  EXPECT_EQ(GetInt(reader, record, fCode), 100);
  EXPECT_EQ(file.CachedRecordCount(), 1u);

  // Records 100, 101, ... lie one after another: stepping on reads ahead (without a lock the
  // run is cached, so the next operations find it).
  reader.SwitchToIndexNumber(0);
  ASSERT_EQ(reader.GetNextRecord(record.data()), 0);
  EXPECT_EQ(GetInt(reader, record, fId), 101);
  EXPECT_GT(file.CachedRecordCount(), 4u);
  for (std::int32_t id = 102; id <= 110; ++id) {
    ASSERT_EQ(reader.GetNextRecord(record.data()), 0);
    EXPECT_EQ(GetInt(reader, record, fId), id);
  }
}

}  // namespace
}  // namespace korvel::index
