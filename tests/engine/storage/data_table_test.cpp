/*
 * Runs TDataDirectory and TDataTable against real files in a temporary directory. Opens of the
 * same table share one TDataTable whose counters decide when its files close, and a transaction
 * can hold it open past the last cursor. The later tests work on the table's own read, write,
 * record and transaction locks, and the last one lets two sessions see each other's changes
 * through the same files. A test pairs its opens with closes, because the directory's table list
 * is itself part of what is checked.
 */
#include "engine/tables/data_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/storage/lock_regions.h"
#include "table_fixture.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using testing::ItemsDefinition;

// A refused open, delete or rename returns the error code negated, with 0 for success. Other
// failures, such as a missing table, are thrown as EKORVELEngineError, so callers have to handle
// both ways.
constexpr std::int16_t AccessDenied = -static_cast<std::int16_t>(KORVEL_OSEACCES);

// Gives each test a fresh session with one directory opened on the temporary path. The base SetUp
// runs before the open, which needs Dir, and TearDown goes in reverse so the directory is closed
// before the base class cleans up.
class DataTableTest : public testing::TTempDirectoryTest {
protected:
  void SetUp() override {
    TTempDirectoryTest::SetUp();
    Directory = &Session.OpenDirectory("Items", Dir);
  }
  void TearDown() override {
    Session.CloseDirectory(*Directory);
    TTempDirectoryTest::TearDown();
  }

  //! Creates ITEMS and closes it again, as the cursor that asks for a create does.
  void CreateItems(bool withMemo = true) {
    TDataTable* table = nullptr;
    // CreateTable hands back a table that is still open, hence the close that follows. A failed
    // ASSERT here leaves just this helper, and the calling test runs on.
    ASSERT_EQ(Directory->CreateTable("ITEMS", false, false, ItemsDefinition(withMemo), table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  TDataTable* Open(const std::string& name, TOpenTableRequest request = {}) {
    TDataTable* table = nullptr;
    // EXPECT lets the test continue after an error code, so the result can still be null. Tests
    // that must not go on check the pointer themselves.
    EXPECT_EQ(Directory->OpenTable(name, request, table), 0);
    return table;
  }

  TDataSession Session;
  // Points at the object the session handed out. It is given back through CloseDirectory and not
  // deleted here.
  TDataDirectory* Directory = nullptr;
};

TEST_F(DataTableTest, CreatedTableHasItsThreeFilesAndReopens) {
  CreateItems();
  EXPECT_TRUE(std::filesystem::exists(Path("ITEMS.DAT")));
  EXPECT_TRUE(std::filesystem::exists(Path("ITEMS.IDX")));
  EXPECT_TRUE(std::filesystem::exists(Path("ITEMS.BLB")));
  EXPECT_TRUE(Directory->Tables().empty());

  // The lower-case name without an extension has to find ITEMS.DAT.
  TDataTable* table = Open("items");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->FilesOpen);
  EXPECT_FALSE(table->IndexRebuildNeeded);
  EXPECT_EQ(table->DataFile.FieldCount(), 3);
  EXPECT_TRUE(table->BlobFile.IsOpen);
  EXPECT_TRUE(table->HasPrimaryIndex());
  table->DataFile.VerifyHeader();
  EXPECT_EQ(Directory->CloseTable(table, false, false, false), 0);
}

TEST_F(DataTableTest, TableWithoutBlobFieldsHasNoBlobFile) {
  CreateItems(false);
  EXPECT_FALSE(std::filesystem::exists(Path("ITEMS.BLB")));
  TDataTable* table = Open("ITEMS");
  EXPECT_FALSE(table->BlobFile.IsOpen);
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, TwoSpellingsShareOneTable) {
  CreateItems();
  TDataTable* first = Open("ITEMS");
  // Blanks, case and the extension are dropped before the lookup, so this raises the counts of the
  // table already open instead of opening the files again.
  TDataTable* second = Open(" items.dat ");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->OpenCount, 2);
  EXPECT_EQ(first->UserCursorCount, 2);
  // The count goes from 2 to 1, so the table stays listed with its files open. The next close
  // brings it to 0 and removes it.
  Directory->CloseTable(second, false, false, false);
  EXPECT_EQ(Directory->Tables().size(), 1u);
  EXPECT_TRUE(first->FilesOpen);
  Directory->CloseTable(first, false, false, false);
  EXPECT_TRUE(Directory->Tables().empty());
}

TEST_F(DataTableTest, SqlCursorsAreNotUserCursors) {
  CreateItems();
  TDataTable* user = Open("ITEMS");
  TOpenTableRequest source;
  // An open for an SQL source counts in OpenCount but not in UserCursorCount, which gives 2 and 1
  // below. Its close passes true as the second flag, where user cursors pass false.
  source.SqlSource = true;
  TDataTable* sql = Open("ITEMS", source);
  EXPECT_EQ(sql->OpenCount, 2);
  EXPECT_EQ(sql->UserCursorCount, 1);
  Directory->CloseTable(sql, false, true, false);
  Directory->CloseTable(user, false, false, false);
}

TEST_F(DataTableTest, ExclusiveUseConflictsWithOtherCursorsButNotClones) {
  CreateItems();
  TOpenTableRequest exclusive;
  exclusive.Exclusive = true;
  // The conflict is checked in both directions: first an exclusive request against a shared
  // cursor, then a shared request against an exclusive owner. The shared cursor has to be closed
  // in between, or the owner could not open.
  TDataTable* shared = Open("ITEMS");
  TDataTable* refused = nullptr;
  EXPECT_EQ(Directory->OpenTable("ITEMS", exclusive, refused), AccessDenied);
  Directory->CloseTable(shared, false, false, false);

  TDataTable* owner = Open("ITEMS", exclusive);
  EXPECT_EQ(Directory->OpenTable("ITEMS", {}, refused), AccessDenied);
  TOpenTableRequest clone;
  // A clone is let in although the table is held exclusively, and it gets the owner's table
  // object.
  clone.IsClone = true;
  TDataTable* cloned = Open("ITEMS", clone);
  EXPECT_EQ(cloned, owner);
  Directory->CloseTable(cloned, false, false, false);
  Directory->CloseTable(owner, false, false, false);
}

TEST_F(DataTableTest, OpenTablesCannotBeDeletedOrRenamed) {
  CreateItems();
  // Keeps the bytes of the data file to show that the refused delete and rename left it untouched.
  const std::string before = ReadDiskFile("ITEMS.DAT");
  TDataTable* table = Open("ITEMS");
  EXPECT_EQ(Directory->DeleteTable("ITEMS", false), AccessDenied);
  EXPECT_EQ(Directory->RenameTable("ITEMS", "GOODS", false, false), AccessDenied);
  Directory->CloseTable(table, false, false, false);
  EXPECT_EQ(ReadDiskFile("ITEMS.DAT"), before);
  EXPECT_FALSE(std::filesystem::exists(Path("GOODS.DAT")));
}

TEST_F(DataTableTest, RenameAndBackupAndDelete) {
  CreateItems();
  ASSERT_EQ(Directory->RenameTable("ITEMS", "GOODS", false, false), 0);
  EXPECT_TRUE(Directory->TableExists("GOODS", false));
  EXPECT_FALSE(Directory->TableExists("ITEMS.DAT", false));
  EXPECT_TRUE(std::filesystem::exists(Path("GOODS.BLB")));

  // With the third argument true, a rename to the same name makes a backup: the three files move
  // to the DBK, IBK and BBK extensions, and the table is gone under its old name.
  ASSERT_EQ(Directory->RenameTable("GOODS", "GOODS", true, false), 0);
  for (const char* name : {"GOODS.DBK", "GOODS.IBK", "GOODS.BBK"}) EXPECT_TRUE(std::filesystem::exists(Path(name)));
  EXPECT_FALSE(Directory->TableExists("GOODS", false));

  // The first rename took ITEMS away, so the name is free to be created again.
  CreateItems();
  ASSERT_EQ(Directory->DeleteTable("ITEMS", false), 0);
  for (const char* name : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) EXPECT_FALSE(std::filesystem::exists(Path(name)));
  // A table that doesn't exist raises an exception here, unlike an open one, which returns
  // AccessDenied.
  EXPECT_THROW(Directory->DeleteTable("ITEMS", false), EKORVELEngineError);
}

TEST_F(DataTableTest, MissingIndexFileIsCreatedAndFlaggedForRebuilding) {
  CreateItems();
  // The file is removed while the table is closed. The next open puts a new index file in its
  // place and reports through IndexRebuildNeeded that its contents still have to be built.
  std::filesystem::remove(Path("ITEMS.IDX"));
  TDataTable* table = Open("ITEMS");
  EXPECT_TRUE(table->IndexRebuildNeeded);
  EXPECT_TRUE(std::filesystem::exists(Path("ITEMS.IDX")));
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, MissingDataFileFailsAndLeavesNothingRegistered) {
  TDataTable* table = nullptr;
  try {
    Directory->OpenTable("NOTHERE", {}, table);
    FAIL() << "opened a table that does not exist";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OSENOENT);
  }
  // The failed open must take its entry out of the list again, or a later open would find a table
  // without files.
  EXPECT_TRUE(Directory->Tables().empty());
}

TEST_F(DataTableTest, TransactionKeepsTheLastClosedTableOpenUntilItEnds) {
  CreateItems();
  TDataTable* table = Open("ITEMS");
  // Starting a transaction also takes in tables that are already open and sets their transaction
  // lock.
  Directory->StartTransaction();
  EXPECT_TRUE(table->InTransaction);
  EXPECT_TRUE(table->TransactionLock);
  // This closes the last cursor, but the transaction keeps the table listed and its files open, so
  // the pointer can still be read. Commit then finishes the close, and the pointer must not be
  // used after it.
  Directory->CloseTable(table, false, false, false);
  ASSERT_EQ(Directory->Tables().size(), 1u);
  EXPECT_TRUE(table->FilesOpen);
  Directory->Commit(true, false);
  EXPECT_TRUE(Directory->Tables().empty());
  EXPECT_FALSE(Directory->InTransaction);
}

TEST_F(DataTableTest, TableOpenedDuringATransactionJoinsIt) {
  CreateItems();
  Directory->StartTransaction();
  // Here the order is reversed: the table is opened after the start and still joins. Rollback
  // releases it in the same way as Commit.
  TDataTable* table = Open("ITEMS");
  EXPECT_TRUE(table->InTransaction);
  Directory->CloseTable(table, false, false, false);
  Directory->Rollback();
  EXPECT_TRUE(Directory->Tables().empty());
}

TEST_F(DataTableTest, UniqueTableNameSkipsExistingTables) {
  const std::string first = Directory->UniqueTableName(false);
  // Asking for a name reserves nothing, so the answer stays the same until a table of that name
  // exists on disk. Once the one ending in 0 is created, the next ends in 1.
  EXPECT_EQ(Directory->UniqueTableName(false), first);
  EXPECT_TRUE(first.ends_with("0.DAT"));
  TDataTable* table = nullptr;
  ASSERT_EQ(Directory->CreateTable(first, false, false, ItemsDefinition(), table), 0);
  Directory->CloseTable(table, false, false, false);
  const std::string second = Directory->UniqueTableName(false);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second.ends_with("1.DAT"));
}

TEST_F(DataTableTest, ExclusiveTablesTakeNoLocks) {
  CreateItems();
  TOpenTableRequest exclusive;
  exclusive.Exclusive = true;
  TDataTable* table = Open("ITEMS", exclusive);
  // With exclusive use there is nobody to lock out, so the calls return false and leave the lock
  // flags and the record bitmap unset.
  EXPECT_FALSE(table->BeginRead());
  EXPECT_FALSE(table->ReadLocked);
  EXPECT_FALSE(table->BeginWrite());
  EXPECT_FALSE(table->WriteLocked);
  EXPECT_FALSE(table->LockRecord(3));
  EXPECT_FALSE(table->LockedRecords.Test(3));
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, WritingWhileHoldingOwnReadLockFailsAtOnce) {
  CreateItems();
  TDataTable* table = Open("ITEMS");
  table->BeginRead();
  EXPECT_THROW(table->BeginWrite(), EKORVELEngineError);  // instead of waiting for itself
  EXPECT_FALSE(table->WriteLocked);
  // The failed write attempt leaves the read lock in place, so it still has to be ended. After
  // that the same BeginWrite succeeds.
  table->EndRead();
  table->BeginWrite();
  EXPECT_TRUE(table->WriteLocked);
  table->EndWrite();
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, RecordZeroCannotBeLockedOrUnlocked) {
  CreateItems();
  TDataTable* table = Open("ITEMS");
  EXPECT_THROW(table->LockRecord(0), EKORVELEngineError);
  EXPECT_THROW(table->UnlockRecord(0), EKORVELEngineError);
  try {
    // Record 9 is a valid number, unlike 0, but no lock is held on it, so the release fails with
    // its own code.
    table->UnlockRecord(9);
    FAIL() << "unlocked a record that was never locked";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_UNLOCKFAILED);
    EXPECT_EQ(error.ErrorTableName(), "ITEMS");
  }
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, ARefusedReleaseIsAnUnlockFailure) {
  CreateItems();
  TDataTable* table = Open("ITEMS");
  // Each case takes a lock through the table and then removes it directly at the file, so the
  // table still believes it holds it. The table's own release is then refused by the file and has
  // to surface as KORVEL_UNLOCKFAILED. The cases share one table, so a failed release must still
  // leave it able to take the next lock.
  struct Case {
    const char* what;
    std::function<void()> take, loseBehindItsBack, release;
  } cases[] = {
      {"read slot", [&] { table->BeginRead(); }, [&] { UnlockReadSlot(table->IndexFile, table->ReadSlot); },
       [&] { table->EndRead(); }},
      {"write range", [&] { table->BeginWrite(); }, [&] { UnlockWriteRange(table->IndexFile); },
       [&] { table->EndWrite(); }},
      {"transaction byte", [&] { table->TakeTransactionLock(); }, [&] { UnlockWriteByte(table->DataFile); },
       [&] { table->ReleaseTransactionLock(); }},
  };
  for (const auto& c : cases) {
    c.take();
    c.loseBehindItsBack();
    try {
      c.release();
      ADD_FAILURE() << c.what << ": the refused release went unreported";
    } catch (const EKORVELEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), KORVEL_UNLOCKFAILED) << c.what;
      EXPECT_EQ(error.ErrorTableName(), "ITEMS") << c.what;
    }
  }
  Directory->CloseTable(table, false, false, false);
}

TEST_F(DataTableTest, WritesOfOneTableReachTheOtherSessionsTable) {
  CreateItems();
  // A second session has its own directory and table objects on the same files, so changes can
  // reach it just through the disk and the locks.
  TDataSession other;
  TDataDirectory& otherDirectory = other.OpenDirectory("Items", Dir);
  TDataTable* writer = Open("ITEMS");
  TDataTable* reader = nullptr;
  ASSERT_EQ(otherDirectory.OpenTable("ITEMS", {}, reader), 0);
  ASSERT_NE(reader, writer);

  // Nothing was written since the reader opened, so BeginRead reports false. After the writer's
  // change it returns true, and the header then holds the new value.
  EXPECT_FALSE(reader->BeginRead());
  reader->EndRead();
  writer->BeginWrite();
  writer->DataFile.NextAutoInc();
  // The new counter has to be written out before EndWrite lets readers in, or the reader would
  // find the old header.
  writer->WriteBuffers(false, true);
  writer->EndWrite();
  EXPECT_TRUE(reader->BeginRead());
  EXPECT_EQ(reader->DataFile.Header().LastAutoInc, 1);
  reader->EndRead();
  // Tables are closed before the directory they belong to.
  otherDirectory.CloseTable(reader, false, false, false);
  other.CloseDirectory(otherDirectory);
  Directory->CloseTable(writer, false, false, false);
}

}  // namespace
}  // namespace korvel::storage
