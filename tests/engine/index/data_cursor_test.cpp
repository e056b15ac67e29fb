/*
 * Compares a table cursor with a model in memory: the fixture's Rows, sorted by Ordered, say which
 * record belongs at which position. The cursor must agree when it steps, jumps to a record number,
 * returns to a bookmark, switches its index or reads blocks. The change detection tests then alter
 * the table through a second cursor or a forked process and check that the first cursor keeps its
 * record while its numbers shift. The remaining tests cover cloning, a lost index file, passwords,
 * and the rules for names and exclusive opening. Tests create the table before opening cursors,
 * and those that need a fresh open clear Cursors first.
 */
#include "engine/tables/data_cursor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "cursor_fixture.h"
#include "engine/errors/engine_error.h"
#include "engine/tables/data_table.h"
#include "engine/storage/file_list.h"

namespace korvel::index {
namespace {

using testing::CursorTest;
using testing::Ordered;
using testing::TRow;

// Index 0 is the primary one, 1 is ByName and 2 is ByNumDesc; the tests rely on these numbers.
constexpr std::uint8_t Orders[] = {0, 1, 2, NaturalOrder};

// Gives 0 when the action throws nothing. An exception of another type passes through and fails
// the test.
TEngineErrorCode CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EKORVELEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

TEST_F(CursorTest, EmptyTableInEveryOrder) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  // Filled with 0xAA so that, in the first order tried, the zeros expected below can only come
  // from the failed read.
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize(), 0xAA);
  for (std::uint8_t order : Orders) {
    cursor.SwitchToIndexNumber(order);
    cursor.First();
    EXPECT_EQ(cursor.GetNextRecord(buffer.data()), KORVEL_EOF) << int(order);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0));
    // An empty table has no current record even after a read hit the end; a table with records
    // reports KORVEL_EOF in that state, as the next test shows.
    EXPECT_EQ(cursor.GetCurrentRecord(), KORVEL_NOCURRREC);
    EXPECT_EQ(cursor.GetPriorRecord(), KORVEL_BOF);
    EXPECT_EQ(cursor.GetRecordCount(), 0u);
    EXPECT_EQ(cursor.GetRecordNumber(), 0u);
    EXPECT_FALSE(cursor.SetRecordNumber(1));
  }
}

TEST_F(CursorTest, NavigatesBothWaysInEveryOrderLikeTheModel) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 1500);
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  for (std::uint8_t order : Orders) {
    SCOPED_TRACE(int(order));
    cursor.SwitchToIndexNumber(order);
    EXPECT_EQ(cursor.IsNaturalOrder(), order == NaturalOrder);
    // Ordered sorts a copy of the model for this order, so position i in it corresponds to record
    // number i + 1.
    const std::vector<TRow> expected = Ordered(Rows, order);
    ASSERT_EQ(cursor.GetRecordCount(), expected.size());
    cursor.First();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0) << i;
      const TRow row = RowOf(cursor, buffer.data());
      ASSERT_EQ(row.Id, expected[i].Id) << i;
      ASSERT_EQ(row.Name, expected[i].Name);
      ASSERT_EQ(cursor.GetRecordNumber(), i + 1);
      // GetRecordNumber counts positions in the current order, while the physical number names the
      // slot in the data file and stays the same in whichever order the record is reached.
      ASSERT_EQ(cursor.GetPhysicalRecordNumber(), std::uint32_t(expected[i].RecordNo));
    }
    EXPECT_EQ(cursor.GetNextRecord(), KORVEL_EOF);
    // Having run off the end is a state of its own: the cursor no longer stands on the last
    // record, and the next step back returns that record rather than the one before it.
    EXPECT_EQ(cursor.GetCurrentRecord(), KORVEL_EOF);
    // The last record again after running off the end.
    ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
    EXPECT_EQ(RowOf(cursor, buffer.data()).Id, expected.back().Id);

    cursor.Last();
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and
    // stops without wrapping.
    for (std::size_t i = expected.size(); i-- > 0;) {
      ASSERT_EQ(cursor.GetPriorRecord(buffer.data()), 0) << i;
      ASSERT_EQ(RowOf(cursor, buffer.data()).Id, expected[i].Id) << i;
      ASSERT_EQ(cursor.GetRecordNumber(), i + 1);
    }
    EXPECT_EQ(cursor.GetPriorRecord(), KORVEL_BOF);
    // Mirror of the check at the end: from before the first record, one step forward gives the
    // first record, not the second.
    ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
    EXPECT_EQ(RowOf(cursor, buffer.data()).Id, expected.front().Id);
  }
}

TEST_F(CursorTest, DescendingIndexStartsWithTheHighestKey) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  // Inserted neither ascending nor descending, so 40 can come first only through the index's own
  // order, not through insertion order.
  for (int num : {5, 40, 12}) Insert(*cursor.GetTable(), "x", num);
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  EXPECT_EQ(Current(cursor).Num, 40);
}

TEST_F(CursorTest, SetRecordNumberLandsOnTheOrdinalOfTheModel) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 1200);
  std::mt19937 random(3);
  for (std::uint8_t order : Orders) {
    SCOPED_TRACE(int(order));
    cursor.SwitchToIndexNumber(order);
    const std::vector<TRow> expected = Ordered(Rows, order);
    for (int i = 0; i < 200; ++i) {
      // n runs from 1 to the row count. For n = 5 the cursor must stand on expected[4], and one
      // step further on expected[5].
      const std::uint32_t n = 1 + random() % expected.size();
      ASSERT_TRUE(cursor.SetRecordNumber(n)) << n;
      ASSERT_EQ(cursor.GetCurrentRecord(), 0);
      ASSERT_EQ(Current(cursor).Id, expected[n - 1].Id) << n;
      ASSERT_EQ(cursor.GetRecordNumber(), n);
      // Moving on from there continues in order.
      if (n < expected.size()) {
        ASSERT_EQ(cursor.GetNextRecord(), 0);
        ASSERT_EQ(Current(cursor).Id, expected[n].Id);
      }
    }
    // A number outside the range is refused, but the cursor still moves: 0 puts it before the
    // first record and count + 1 behind the last.
    EXPECT_FALSE(cursor.SetRecordNumber(0));
    EXPECT_TRUE(cursor.AtBOF());
    EXPECT_FALSE(cursor.AtEOF());
    EXPECT_FALSE(cursor.SetRecordNumber(std::uint32_t(expected.size()) + 1));
    EXPECT_TRUE(cursor.AtEOF());
    EXPECT_FALSE(cursor.AtBOF());
  }
}

TEST_F(CursorTest, BookmarksRoundTripAndCompareInTheirOrder) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 600);
  std::mt19937 random(11);
  for (std::uint8_t order : Orders) {
    SCOPED_TRACE(int(order));
    cursor.SwitchToIndexNumber(order);
    const std::size_t size = cursor.GetBookmarkSize();
    // A natural order bookmark is a 4-byte record number; in an index it is as long as the index's
    // key. Buffers must therefore be sized after switching the order.
    EXPECT_EQ(size, order == NaturalOrder ? 4u : cursor.GetKeys()->KeySize());
    std::vector<std::vector<std::uint8_t>> marks;
    std::vector<std::uint32_t> numbers;
    for (int i = 0; i < 30; ++i) {
      const std::uint32_t n = 1 + random() % Rows.size();
      ASSERT_TRUE(cursor.SetRecordNumber(n));
      marks.emplace_back(size);
      cursor.GetBookmark(marks.back().data());
      // Remembers the position each bookmark was taken at, which later decides both where it must
      // lead and how two bookmarks compare.
      numbers.push_back(n);
    }
    // Moves away first, so that GotoBookmark has to find the place instead of being there already.
    cursor.Last();
    for (std::size_t i = 0; i < marks.size(); ++i) {
      ASSERT_TRUE(cursor.GotoBookmark(marks[i].data(), false));
      EXPECT_EQ(cursor.GetRecordNumber(), numbers[i]);
      EXPECT_EQ(cursor.GetCurrentRecord(), 0);
      for (std::size_t j = 0; j < marks.size(); ++j) {
        // Gives the sign of the comparison: positions 7 and 3 give 1, 3 and 7 give -1. Equal
        // positions give 0, which happens at least whenever i equals j.
        const int expected = (numbers[i] > numbers[j]) - (numbers[i] < numbers[j]);
        ASSERT_EQ(cursor.CompareBookmarks(marks[i].data(), marks[j].data()), expected);
      }
    }
  }
}

TEST_F(CursorTest, SwitchingTheIndexKeepsTheCurrentRecord) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 500);
  std::mt19937 random(5);
  std::uint8_t order = 0;
  for (int i = 0; i < 40; ++i) {
    // The position counts in the order left by the previous pass, so the switches start from
    // varying indexes.
    const std::uint32_t n = 1 + random() % Rows.size();
    ASSERT_TRUE(cursor.SetRecordNumber(n));
    ASSERT_EQ(cursor.GetCurrentRecord(), 0);
    const TRow before = Current(cursor);
    // May draw the order already in use; switching to the same order must keep the record as well.
    order = Orders[random() % 4];
    cursor.SwitchToIndexNumber(order);
    ASSERT_EQ(cursor.GetCurrentRecord(), 0);
    EXPECT_EQ(Current(cursor).Id, before.Id);
    const std::vector<TRow> expected = Ordered(Rows, order);
    // The record's position in the newly sorted model is the number the cursor must report after
    // the switch, although the record itself has not changed.
    const auto at = std::find_if(expected.begin(), expected.end(), [&](const TRow& r) { return r.Id == before.Id; });
    EXPECT_EQ(cursor.GetRecordNumber(), std::uint32_t(at - expected.begin() + 1));
  }
  // Index names are found without regard to case, while GetIndexName returns the spelling from the
  // definition.
  cursor.SwitchToIndex("byname");
  EXPECT_EQ(cursor.GetIndexNumber(), 1);
  EXPECT_EQ(cursor.GetIndexName(), "ByName");
  EXPECT_EQ(CodeOf([&] { cursor.SwitchToIndex("NoSuch"); }), KORVEL_INVALIDINDEXNAME);
  // A refused switch leaves the cursor in the index it was in.
  EXPECT_EQ(cursor.GetIndexNumber(), 1);
}

TEST_F(CursorTest, RangeFieldsDescribeTheWholeIndex) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  Fill(cursor, 50);
  // Leaves ByName and comes back, so the range values checked are those set with all 50 rows in
  // place.
  cursor.SwitchToIndexNumber(0);
  cursor.SwitchToIndexNumber(1);
  EXPECT_FALSE(cursor.RangeActive());
  EXPECT_EQ(cursor.RangeFirst(), 1u);
  EXPECT_EQ(cursor.RangeLast(), 50u);
  // With no range set, the bounds begin with the lowest and the highest byte value and so enclose
  // the whole index.
  EXPECT_EQ(cursor.RangeStart()[0], 0x00);
  EXPECT_EQ(cursor.RangeEnd()[0], 0xFF);
}

TEST_F(CursorTest, GetNextRecordsReadsBlocks) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  Fill(cursor, 95);
  const std::vector<TRow> expected = Ordered(Rows, 1);
  const std::size_t size = cursor.GetRecordSize();
  std::vector<std::uint8_t> block(40 * size);
  std::vector<TRow> seen;
  cursor.First();
  TEngineErrorCode result = 0;
  while (result == 0) {
    // The count goes in as the space available and comes back as the records read, so it must be
    // set again before each call.
    std::uint32_t count = 40;
    result = cursor.GetNextRecords(count, block.data());
    // Success means a full block. The 95 rows arrive as 40, 40 and 15, and the last call reports
    // KORVEL_EOF although its 15 records are valid and must be used.
    EXPECT_EQ(result == 0, count == 40);
    for (std::uint32_t i = 0; i < count; ++i) seen.push_back(RowOf(cursor, block.data() + i * size));
  }
  EXPECT_EQ(result, KORVEL_EOF);
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].Id, expected[i].Id);
}

TEST_F(CursorTest, ReadAheadCountsConsecutiveRecordNumbers) {
  CreateItems();
  TDataCursor& cursor = OpenCursor();
  Fill(cursor, 20);
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  // The rows were added in primary key order, so their record numbers follow each other. The count
  // includes the current record and stops at the limit asked for or at the last of the 20 rows;
  // backward from the first record only that record is left.
  EXPECT_EQ(cursor.CountReadAheadRecords(8, storage::rdForward), 8);
  EXPECT_EQ(cursor.CountReadAheadRecords(100, storage::rdForward), 20);
  EXPECT_EQ(cursor.CountReadAheadRecords(100, storage::rdBackward), 1);
  cursor.SwitchToIndexNumber(NaturalOrder);
  EXPECT_EQ(cursor.CountReadAheadRecords(100, storage::rdForward), 20);
}

TEST_F(CursorTest, AMissThatTakesTheReadLockReadsAWholeRunWhenEveryRecordFitsTheCache) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  Fill(cursor, 60);
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  storage::TDataFile& file = cursor.GetTable()->DataFile;
  const std::int32_t limit = file.ReadAheadRecords;
  const std::int32_t run = cursor.CountReadAheadRecords(limit, storage::rdForward);
  // If the run were as long as the limit, the checks below could not tell the two answers apart.
  ASSERT_LT(run, limit) << "names out of insertion order";
  ASSERT_GE(file.CacheLimit(), 60u);
  // With room for all 60 records in the cache, the estimate ignores the short run and uses the
  // full limit.
  EXPECT_EQ(cursor.ReadAheadEstimate(storage::rdForward), limit);

  cursor.LockTable();  // a miss is then one read: the run stays what the leaf shows
  EXPECT_EQ(cursor.ReadAheadEstimate(storage::rdForward), run);
  cursor.UnlockTable();

  // Room for 59 records is one short of the table, the smallest cut that makes the estimate fall
  // back to the run.
  Session->Settings.MaxRecordBufferBytes = 59 * file.Header().RecordSize;
  ASSERT_LT(file.CacheLimit(), 60u);
  EXPECT_EQ(cursor.ReadAheadEstimate(storage::rdForward), run) << "neighbours would push records out";
}

// Runs its tests with strict change detection on and off.
class ChangeDetectionTest : public CursorTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    CursorTest::SetUp();
    // Set after the fixture has made its session and before a test opens a table.
    Session->Settings.StrictChangeDetection = GetParam();
  }
};

TEST_P(ChangeDetectionTest, AnotherCursorsInsertBeforeTheCurrentRecordKeepsItCurrent) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  TDataCursor& writer = OpenCursor();
  // The names M1000 to M1299 sort in insertion order, so in ByName position 150 is M1149.
  for (int i = 0; i < 300; ++i) Insert(*writer.GetTable(), "M" + std::to_string(1000 + i), i);
  ASSERT_TRUE(cursor.SetRecordNumber(150));
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  const TRow here = Current(cursor);
  Insert(*writer.GetTable(), "A", 1);  // before everything in ByName
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  EXPECT_EQ(Current(cursor).Id, here.Id);
  // The new first entry pushes M1149 from position 150 to 151. The next record is then M1150,
  // which shows that the cursor followed its record and not its number.
  EXPECT_EQ(cursor.GetRecordNumber(), 151u);
  EXPECT_EQ(cursor.GetRecordCount(), 301u);
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  EXPECT_EQ(Current(cursor).Name, "M1150");
}

TEST_P(ChangeDetectionTest, DeletedBookmarkIsRejectedExactlyAndNearestTakesTheNext) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByName");
  TDataCursor& writer = OpenCursor();
  for (int i = 0; i < 100; ++i) Insert(*writer.GetTable(), "M" + std::to_string(100 + i), i);
  ASSERT_TRUE(cursor.SetRecordNumber(40));
  std::vector<std::uint8_t> mark(cursor.GetBookmarkSize());
  cursor.GetBookmark(mark.data());
  // Position 40 among M100 to M199 is M139, which is Rows[39]. With it gone, the exact search must
  // fail and the nearest one must land on M140.
  testing::DeleteTestRecord(*writer.GetTable(), Rows[39].RecordNo);
  EXPECT_FALSE(cursor.GotoBookmark(mark.data(), false));
  EXPECT_TRUE(cursor.GotoBookmark(mark.data(), true));
  EXPECT_EQ(Current(cursor).Name, "M140");
  EXPECT_EQ(cursor.GetRecordCount(), 99u);
  // Natural order skips the deleted slot.
  cursor.SwitchToIndexNumber(NaturalOrder);
  EXPECT_EQ(cursor.GetRecordCount(), 99u);
  std::uint32_t count = 0;
  cursor.First();
  while (cursor.GetNextRecord() == 0) {
    EXPECT_NE(cursor.GetPhysicalRecordNumber(), std::uint32_t(Rows[39].RecordNo));
    ++count;
  }
  EXPECT_EQ(count, 99u);
}

TEST_P(ChangeDetectionTest, AnotherProcessesInsertIsSeenAndTheCursorKeepsItsPlace) {
  CreateItems();
  {
    TDataCursor& writer = OpenCursor();
    for (int i = 0; i < 200; ++i) Insert(*writer.GetTable(), "M" + std::to_string(1000 + i), i);
  }
  // Closes the writer's cursor too, so that the table is opened afresh for reading.
  Cursors.clear();
  TDataCursor& cursor = OpenCursor("ByName");
  ASSERT_TRUE(cursor.SetRecordNumber(100));
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  const TRow here = Current(cursor);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 1;
    try {
      // The child drops the inherited file list and works through a session of its own, so the
      // parent's cursor can learn of the change only from the files.
      storage::DestroyFileList();
      storage::TDataSession session;
      storage::TDataDirectory& directory = session.OpenDirectory("DB", Dir);
      TDataCursor writer(directory);
      writer.SetTableName("ITEMS");
      writer.Open();
      for (int i = 0; i < 3; ++i) {
        testing::InsertTestRecord(*writer.GetTable(), [&](std::span<std::uint8_t> image, const auto& fields) {
          // The names A0 to A2 sort before the M names, which moves M1099 from position 100 to
          // 103.
          storage::PutString(image, fields[1], "A" + std::to_string(i));
        });
      }
      writer.Close();
      session.CloseDirectory(directory);
      // Reached only after the inserts and both closes went through; an exception leaves the
      // status at 1 and fails the parent's check.
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Without strict detection the change shows when the cursor next reads from disk.
  if (!GetParam()) cursor.GetTable()->IndexFile.DiscardPages();
  // Index pages and records are cached separately, so both caches have to be emptied for the
  // cursor to read the disk again.
  if (!GetParam()) cursor.GetTable()->DataFile.DropCachedRecords();
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  EXPECT_EQ(Current(cursor).Id, here.Id);
  EXPECT_EQ(cursor.GetRecordNumber(), 103u);
  EXPECT_EQ(cursor.GetRecordCount(), 203u);
  cursor.First();
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  EXPECT_EQ(Current(cursor).Name, "A0");
}

INSTANTIATE_TEST_SUITE_P(StrictAndLazy, ChangeDetectionTest, ::testing::Bool());

TEST_F(CursorTest, CloneIsOnTheSameRecordInTheSameOrder) {
  CreateItems();
  TDataCursor& cursor = OpenCursor("ByNumDesc");
  Fill(cursor, 80);
  ASSERT_TRUE(cursor.SetRecordNumber(33));
  ASSERT_EQ(cursor.GetCurrentRecord(), 0);
  std::unique_ptr<TDataCursor> clone = cursor.Clone();
  EXPECT_EQ(clone->GetIndexNumber(), 2);
  EXPECT_EQ(clone->GetRecordNumber(), 33u);
  EXPECT_EQ(clone->GetPhysicalRecordNumber(), cursor.GetPhysicalRecordNumber());
  // One step on both cursors must lead to the same record, which shows that the clone took over
  // the order and not just the position.
  ASSERT_EQ(clone->GetNextRecord(), 0);
  ASSERT_EQ(cursor.GetNextRecord(), 0);
  EXPECT_EQ(Current(*clone).Id, Current(cursor).Id);
}

TEST_F(CursorTest, MissingIndexFileIsRebuiltAndTheTableReadsInNaturalOrder) {
  CreateItems();
  {
    TDataCursor& writer = OpenCursor();
    Fill(writer, 120);
    // Leaves a gap at record number 11, so the rebuilt index has to tell a deleted slot from a
    // live record.
    testing::DeleteTestRecord(*writer.GetTable(), Rows[10].RecordNo);
  }
  Cursors.clear();
  ASSERT_TRUE(std::filesystem::remove(Dir + "/ITEMS.IDX"));
  TDataCursor& cursor = OpenCursor();
  // The secondary indexes were described in the lost file, so the cursor falls back to natural
  // order and ByName is unknown afterwards.
  EXPECT_TRUE(cursor.IsNaturalOrder());
  EXPECT_EQ(cursor.GetIndexCount(), 0);
  EXPECT_EQ(cursor.GetTotalRecordCount(), 119u);
  EXPECT_EQ(cursor.GetRecordCount(), 119u);
  std::uint32_t count = 0;
  // Reads without calling First, relying on a newly opened cursor standing before the first
  // record.
  while (cursor.GetNextRecord() == 0) {
    ++count;
    // Numbers up to 10 match the count; from the eleventh record on they are one higher because
    // slot 11 is skipped.
    EXPECT_EQ(cursor.GetPhysicalRecordNumber(), std::uint32_t(count < 11 ? count : count + 1));
  }
  EXPECT_EQ(count, 119u);
  EXPECT_EQ(CodeOf([&] { cursor.SwitchToIndex("ByName"); }), KORVEL_INVALIDINDEXNAME);
  // Rebuilt once: a second cursor finds the rebuilt file as it is.
  EXPECT_FALSE(cursor.GetTable()->IndexRebuildNeeded);
  TDataCursor& second = OpenCursor();
  EXPECT_EQ(second.GetRecordCount(), 119u);
}

TEST_F(CursorTest, EncryptedTableAsksForItsPasswordOnlyWhenTheSessionLacksIt) {
  CreateItems(true);
  int asked = 0;
  {
    Session->AddPassword("Secret");
    TDataCursor cursor(*Directory);
    cursor.SetTableName("ITEMS");
    // Counts the question and returns false, which would give up; asked staying 0 shows that the
    // password already in the session was enough.
    cursor.SetPasswordCallback([&] { return ++asked, false; });
    cursor.Open();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(cursor.IsEncrypted());
  }
  Session->RemoveAllPasswords();
  {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("ITEMS.dat");
    cursor.SetPasswordCallback([&] {
      ++asked;
      // Returning true means try again. The session gets wrong1, wrong2 and then Secret, so the
      // open succeeds after the third question.
      Session->AddPassword(asked < 3 ? "wrong" + std::to_string(asked) : "Secret");
      return true;
    });
    cursor.Open();
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(cursor.IsOpen());
  }
  Session->RemoveAllPasswords();
  asked = 0;
  TDataCursor cursor(*Directory);
  cursor.SetTableName("ITEMS");
  // Claims once to have helped without adding a password, then gives up: two questions, and the
  // open fails.
  cursor.SetPasswordCallback([&] { return ++asked < 2; });
  EXPECT_EQ(CodeOf([&] { cursor.Open(); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(cursor.IsOpen());
  // The refused open must not leave a table behind in the directory's list.
  EXPECT_TRUE(Directory->Tables().empty());
  // A closed cursor reads header values from the file, with the same password rule.
  TDataCursor closed(*Directory);
  closed.SetTableName("ITEMS");
  EXPECT_EQ(CodeOf([&] { closed.GetDescription(); }), KORVEL_NOTSUFFTABLERIGHTS);
  Session->AddPassword("Secret");
  EXPECT_EQ(closed.GetTablePassword(), "Secret");
}

TEST_F(CursorTest, OpenFlagsAndNameRules) {
  CreateItems();
  TDataCursor cursor(*Directory);
  // Folders with either kind of slash and the extension are cut off, while the case of the name is
  // kept.
  cursor.SetTableName("some/where\\Items.DaT");
  EXPECT_EQ(cursor.GetTableName(), "Items");
  // Both sizes can be asked for before Open. They differ by 18, the bytes in each block that hold
  // no memo data.
  EXPECT_EQ(cursor.GetBlobBlockSize(), 512u);
  EXPECT_EQ(cursor.GetBlobDataSize(), 494u);
  cursor.Open();
  EXPECT_EQ(CodeOf([&] { cursor.SetTableName("X"); }), KORVEL_TABLEOPEN);
  EXPECT_EQ(CodeOf([&] { cursor.SetExclusive(true); }), KORVEL_TABLEOPEN);
  EXPECT_EQ(cursor.GetIndexCount(), 2);
  EXPECT_EQ(cursor.GetIndexDescriptor(NaturalOrder).Bytes, TIndexDescriptor{}.Bytes);
  EXPECT_EQ(cursor.GetQualifiedFieldNames().at(1), "Items.Name");
  TDataCursor exclusive(*Directory);
  exclusive.SetTableName("ITEMS");
  exclusive.SetExclusive(true);
  // The other cursor still has the table open, so exclusive use is refused and this cursor stays
  // closed.
  EXPECT_EQ(CodeOf([&] { exclusive.Open(); }), KORVEL_OSEACCES);
  EXPECT_FALSE(exclusive.IsOpen());
  cursor.Close();
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_TRUE(Directory->Tables().empty());
  TDataCursor missing(*Directory);
  missing.SetTableName("NOPE");
  // Catches the error here instead of using CodeOf, because the table and database names in it are
  // checked too.
  try {
    missing.Open();
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OSENOENT);
    EXPECT_EQ(error.ErrorTableName(), "NOPE");
    EXPECT_EQ(error.ErrorDatabaseName(), Directory->DisplayName());
  }
}

}  // namespace
}  // namespace korvel::index
