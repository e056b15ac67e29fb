/*
 * Runs whole-table operations such as create, rename, back up, empty and alter on tables in a
 * temporary directory, then checks the files left on disk, the state of the open table objects and
 * the error codes raised. The shared fixture holds one session and one directory. Its tests build
 * a definition with Items(), create the table from it, and pass a maintenance cursor that either
 * only names a table or also carries an open one. That difference matters, because some operations
 * work on a closed table and others need it open for exclusive use. A parameterized suite pairs a
 * stored definition with an edited copy to check which kind of restructure is chosen, and the last
 * tests drive the progress and data-loss reporters without any table.
 */
#include "engine/tables/table_maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_definition_validation.h"
#include "engine/test_support/engine_error_catch.h"
#include "child_process.h"
#include "table_fixture.h"
#include "temp_directory.h"

namespace korvel::storage {
namespace {

using index::TIndexDescriptor;
using test_support::CodeOf;
namespace fs = std::filesystem;

// Places fields in key order from slot 0, while the field numbers themselves start at 1. No key
// size is set here: Index("ByName", {2}) gives slot 0 the number 2 and a field count of 1, and
// whoever uses the descriptor has to supply or compute the size.
TIndexDescriptor Index(const std::string& name, std::initializer_list<std::uint16_t> fields, bool unique = false) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  std::size_t i = 0;
  for (std::uint16_t number : fields) index.SetFieldNumber(i++, number);
  index.SetFieldCount(static_cast<std::uint8_t>(fields.size()));
  return index;
}

//! ID (auto-increment, primary), Name string(30) with ByName, Memo (when asked).
TTableDefinition Items(bool withMemo = true) {
  TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(testing::Field(1, "ID", fldInteger, fldstAutoInc));
  fields.push_back(testing::Field(2, "Name", fldString, fldstNone, 30));
  // The memo decides whether the table has a blob file: with it ITEMS.BLB is created, without it
  // there is none. Tests use withMemo = false to get a replacement that visibly differs on disk.
  if (withMemo) fields.push_back(testing::Field(3, "Memo", fldBlob, fldstMemo));
  definition.PrimaryIndex = Index("", {1});
  definition.SecondaryIndexes.push_back(Index("ByName", {2}));
  definition.Data.Description = "Items";
  return definition;
}

class TableMaintenanceTest : public testing::TTempDirectoryTest {
protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the directory is open only between
    // the two base calls and is closed before the base does its own cleanup.
    TTempDirectoryTest::SetUp();
    Directory = &Session.OpenDirectory("Items", Dir);
  }
  void TearDown() override {
    Session.CloseDirectory(*Directory);
    TTempDirectoryTest::TearDown();
  }

  // Names a table without opening it: Table keeps its default. Operations on closed tables take
  // such a cursor, and a test that needs an open table has to go through Open() or fill in Table
  // itself.
  TMaintenanceCursor Cursor(const std::string& name = "ITEMS") const {
    TMaintenanceCursor cursor;
    cursor.TableName = name;
    cursor.Exclusive = true;
    return cursor;
  }

  // The definition is taken by value and moved on, so a test can pass the same definition again
  // for a later create.
  void Create(const std::string& name = "ITEMS", TTableDefinition definition = Items(), bool overwrite = false) {
    CreateTable(*Directory, Cursor(name), std::move(definition), overwrite);
  }

  //! The cursor of the table opened as asked; Close() gives it back.
  TMaintenanceCursor Open(const std::string& name = "ITEMS", bool exclusive = true) {
    TOpenTableRequest request;
    request.Exclusive = exclusive;
    TMaintenanceCursor cursor = Cursor(name);
    cursor.Exclusive = exclusive;
    // A result of 0 means the table was opened. The ASSERT macros work only in functions returning
    // void, so a failed open is recorded here and the cursor is still returned.
    EXPECT_EQ(Directory->OpenTable(name, request, cursor.Table), 0);
    return cursor;
  }
  void Close(TMaintenanceCursor& cursor) {
    // The table belongs to the directory, and the pointer must not be used after this call.
    // Clearing it turns the cursor back into one that only names the table, so it can be assigned
    // from Open() again.
    EXPECT_EQ(Directory->CloseTable(cursor.Table, false, false, false), 0);
    cursor.Table = nullptr;
  }

  std::uintmax_t SizeOf(const std::string& name) const { return fs::file_size(Path(name)); }

  TDataSession Session;
  // Borrowed from Session and valid from SetUp() until TearDown() closes the directory; the tests
  // never delete it.
  TDataDirectory* Directory = nullptr;
};

TEST_F(TableMaintenanceTest, CreatedTableHasItsFilesHeadersAndDescriptors) {
  TTableDefinition definition = Items();
  // Spreads the numbers out so that they differ from the positions: ID becomes 10, Name 20 and
  // Memo 30. The indexes below must then name 10 and 20, and creation has to translate both fields
  // and indexes to positions 1, 2 and 3.
  for (auto& field : definition.Data.Fields) field.FieldNo = static_cast<std::uint16_t>(field.FieldNo * 10);
  definition.PrimaryIndex = Index("", {10});
  definition.SecondaryIndexes[0] = Index("ByName", {20}, true);
  Create("ITEMS", definition);
  for (const char* file : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) EXPECT_TRUE(fs::exists(Path(file))) << file;
  // Creating a table leaves nothing open in the directory, which is why the test has to open it
  // before looking inside.
  EXPECT_TRUE(Directory->Tables().empty());

  TMaintenanceCursor cursor = Open();
  TDataTable& table = *cursor.Table;
  table.DataFile.VerifyHeader();
  EXPECT_EQ(table.DataFile.FieldCount(), 3);
  EXPECT_EQ(table.DataFile.GetDescription(), "Items");
  EXPECT_EQ(table.DataFile.GetFieldDescriptor(2).FieldName, "Name");
  EXPECT_EQ(table.DataFile.GetFieldDescriptor(2).FieldNo, 2);  // positions, not the definition's numbers
  // A string declared with 30 is stored in 31. The key size of 32 checked below for the index over
  // this field is one more again; Index() sets no size, so both 5 and 32 come out of the creation.
  EXPECT_EQ(table.DataFile.GetFieldDescriptor(2).StoredSize, 31);
  EXPECT_FALSE(table.IndexRebuildNeeded);
  EXPECT_FALSE(table.IndexFile.NoPrimaryKey());
  EXPECT_EQ(table.IndexFile.GetIndexDescriptor(0).KeySize(), 5);
  ASSERT_EQ(table.IndexFile.SecondaryCount(), 1);
  const TIndexDescriptor byName = table.IndexFile.GetIndexDescriptor(1);
  EXPECT_EQ(byName.Name(), "ByName");
  // The definition asked for field 20; the stored index holds position 2.
  EXPECT_EQ(byName.FieldNumber(0), 2);
  EXPECT_EQ(byName.KeySize(), 32);
  EXPECT_TRUE(table.BlobFile.IsOpen);
  Close(cursor);
}

TEST_F(TableMaintenanceTest, AnExistingTableIsReplacedOnlyWithOverwrite) {
  Create();
  EXPECT_EQ(CodeOf([&] { Create(); }), KORVEL_TABLEEXISTS);
  // Leaving out the memo makes a leftover of the old table detectable: if the overwrite only
  // rewrote the files it needs, ITEMS.BLB would still be there.
  TTableDefinition replacement = Items(false);
  replacement.Data.Description = "Replaced";
  Create("ITEMS", replacement, true);
  EXPECT_FALSE(fs::exists(Path("ITEMS.BLB")));  // the old table's blob file goes with it
  TMaintenanceCursor cursor = Open();
  EXPECT_EQ(cursor.Table->DataFile.GetDescription(), "Replaced");
  EXPECT_FALSE(cursor.Table->BlobFile.IsOpen);
  Close(cursor);
}

TEST_F(TableMaintenanceTest, CreateNeedsAnExclusiveWritableCursorAndAValidDefinition) {
  TMaintenanceCursor cursor = Cursor();
  cursor.Exclusive = false;
  EXPECT_EQ(CodeOf([&] { CreateTable(*Directory, cursor, Items(), false); }), KORVEL_NEEDEXCLACCESS);
  // Exclusive is put back before ReadOnly is set, so the second refusal can only come from the
  // read-only flag.
  cursor.Exclusive = true;
  cursor.ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { CreateTable(*Directory, cursor, Items(), false); }), KORVEL_OSEACCES);
  TTableDefinition invalid = Items();
  // The definition has fields 1 to 3, so 9 names none of them. The refusal must come before any
  // file is made, which the check for ITEMS.DAT confirms.
  invalid.SecondaryIndexes[0].SetFieldNumber(0, 9);
  EXPECT_EQ(CodeOf([&] { Create("ITEMS", invalid); }), KORVEL_INVALIDIDXDESC);
  EXPECT_FALSE(fs::exists(Path("ITEMS.DAT")));
  // Four page layouts exist (0 to 3); any other compression would make a table no open accepts.
  for (std::uint8_t compression : {std::uint8_t{4}, std::uint8_t{9}, std::uint8_t{255}}) {
    // Both the primary and the secondary descriptor are tried, since a check covering only one of
    // them would let the other through.
    for (bool primary : {false, true}) {
      TTableDefinition unreadable = Items();
      (primary ? unreadable.PrimaryIndex : unreadable.SecondaryIndexes[0]).SetCompression(compression);
      EXPECT_EQ(CodeOf([&] { Create("ITEMS", unreadable); }), KORVEL_INVALIDIDXDESC) << int(compression);
      EXPECT_FALSE(fs::exists(Path("ITEMS.DAT")));
    }
  }
  TTableDefinition full = Items();
  // 3 is the highest accepted value. Opening the table afterwards shows that what creation lets
  // through can also be read back.
  full.SecondaryIndexes[0].SetCompression(3);
  Create("ITEMS", full);
  TMaintenanceCursor opened = Open();
  Close(opened);
}

TEST_F(TableMaintenanceTest, DeleteOfAMissingTableReportsTheFileLayersError) {
  // Caught by hand instead of through CodeOf, because the table and database names carried by the
  // error are checked along with its code.
  try {
    DeleteTable(*Directory, Cursor("NOTHERE"));
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_OSENOENT);
    EXPECT_EQ(error.ErrorTableName(), "NOTHERE");
    EXPECT_EQ(error.ErrorDatabaseName(), Directory->DisplayName());
  }
}

TEST_F(TableMaintenanceTest, DeleteRemovesTheFilesOfAClosedTableOnly) {
  Create();
  TMaintenanceCursor open = Open();
  // This cursor carries the open table itself, so the delete is refused with KORVEL_TABLEOPEN. A
  // cursor that only names the table gets KORVEL_OSEACCES instead, because the other use stands in
  // the way.
  EXPECT_EQ(CodeOf([&] { DeleteTable(*Directory, open); }), KORVEL_TABLEOPEN);
  // Another cursor's use of the table refuses the delete as well.
  EXPECT_EQ(CodeOf([&] { DeleteTable(*Directory, Cursor()); }), KORVEL_OSEACCES);
  Close(open);
  DeleteTable(*Directory, Cursor());
  for (const char* file : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) EXPECT_FALSE(fs::exists(Path(file))) << file;
}

// A table in use elsewhere — by another program, or by another session of this one, neither
// of which this directory knows of — is taken by no whole-table operation, and none of them
// changes a file of it.
TEST_F(TableMaintenanceTest, WholeTableOperationsRefuseATableInUseElsewhere) {
  Create();
  const char* files[] = {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"};
  // Joins the bytes of the three files, each behind its name, into one string. A single comparison
  // then shows a change in any of them, including content that moved from one file to another.
  auto contents = [&] {
    std::string all;
    for (const char* file : files) all += std::string(file) + ":" + ReadDiskFile(file) + "|";
    return all;
  };
  const std::string before = contents();
  TTableDefinition replacement = Items(false);
  replacement.Data.Description = "Replaced";
  TTableDefinition renamedField = Items();
  // A new field name alone is a properties-only change, the kind that AlterTableProperties stores
  // itself. A change needing a rewrite would be answered without storing anything and would prove
  // less here.
  renamedField.Data.Fields[1].FieldName = "Title";
  const struct {
    const char* what;
    std::function<void()> operation;
  } operations[] = {
      {"create over", [&] { Create("ITEMS", replacement, true); }},
      {"delete", [&] { DeleteTable(*Directory, Cursor()); }},
      {"rename", [&] { RenameTable(*Directory, Cursor(), "OTHER"); }},
      {"rename to backup", [&] { RenameToBackup(*Directory, Cursor()); }},
      {"alter", [&] { AlterTableProperties(*Directory, Cursor(), renamedField); }},
      {"empty", [&] {
         TOpenTableRequest request;
         request.Exclusive = true;
         TMaintenanceCursor cursor = Cursor();
         // OpenTable reports failure by its result, while CodeOf looks at thrown errors, so the
         // result is turned into an exception. EmptyTable is reached only if the open was wrongly
         // granted.
         RaiseIfFailed(Directory->OpenTable("ITEMS", request, cursor.Table), "ITEMS");
         EmptyTable(cursor);
       }},
  };
  // Runs each operation against the table in use and checks after every one, not just at the end,
  // so a failure message names the operation that did the damage. The empty Tables() list shows
  // that a refused operation leaves no half-opened table behind in this directory.
  auto expectAllRefused = [&](const char* user) {
    for (const auto& operation : operations) {
      EXPECT_EQ(CodeOf(operation.operation), KORVEL_OSEACCES) << user << ": " << operation.what;
      EXPECT_EQ(contents(), before) << user << ": " << operation.what;
      EXPECT_FALSE(fs::exists(Path("OTHER.DAT"))) << operation.what;
      EXPECT_FALSE(fs::exists(Path("ITEMS.DBK"))) << operation.what;
      EXPECT_TRUE(Directory->Tables().empty()) << operation.what;
    }
  };

  {
    // The two processes take turns: the child opens the table and tells the parent, the parent
    // tries the operations while the child waits, and then releases it to close the table and
    // return 0.
    testing::TChildProcess other([&](testing::TChildProcess& self) {
      TDataSession session;
      TDataDirectory& directory = session.OpenDirectory("Items", Dir);
      TDataTable* table = nullptr;
      RaiseIfFailed(directory.OpenTable("ITEMS", {}, table), "ITEMS");
      self.Tell();
      self.Await();
      directory.CloseTable(table, false, false, false);
      return 0;
    });
    // Waiting for the child's signal is essential: without it the operations could run before the
    // child holds the table, and would then succeed.
    ASSERT_EQ(other.Expect(), '!');
    expectAllRefused("another program");
    other.Send();
    EXPECT_EQ(other.Wait(), 0);
  }
  {
    // A second session has its own directory object for the same path, so the table it opens does
    // not appear in Directory->Tables(). The refusal therefore has to come from the use of the
    // files, as it does with another program.
    TDataSession session;
    TDataDirectory& directory = session.OpenDirectory("Items", Dir);
    TDataTable* table = nullptr;
    ASSERT_EQ(directory.OpenTable("ITEMS", {}, table), 0);
    expectAllRefused("another session");
    directory.CloseTable(table, false, false, false);
    session.CloseDirectory(directory);
  }
  // Nobody uses it any more: the operations go ahead.
  Create("ITEMS", replacement, true);
  RenameTable(*Directory, Cursor(), "OTHER");
  DeleteTable(*Directory, Cursor("OTHER"));
  // The replacement has no memo field, so there is no blob file to look for after the rename and
  // delete.
  for (const char* file : {"OTHER.DAT", "OTHER.IDX", "ITEMS.DAT"}) EXPECT_FALSE(fs::exists(Path(file))) << file;
}

TEST_F(TableMaintenanceTest, RenameMovesAllFilesAndNeverReplacesATable) {
  Create();
  Create("OTHER", Items(false));
  // Requires only that the rename fails, without fixing the code. Both tables must still have
  // their data files afterwards.
  EXPECT_NE(CodeOf([&] { RenameTable(*Directory, Cursor(), "OTHER"); }), KORVEL_NONE);
  EXPECT_TRUE(fs::exists(Path("ITEMS.DAT")));
  EXPECT_TRUE(fs::exists(Path("OTHER.DAT")));

  RenameTable(*Directory, Cursor(), "Renamed");
  for (const char* file : {"ITEMS.DAT", "ITEMS.IDX", "ITEMS.BLB"}) EXPECT_FALSE(fs::exists(Path(file))) << file;
  for (const char* file : {"Renamed.DAT", "Renamed.IDX", "Renamed.BLB"}) EXPECT_TRUE(fs::exists(Path(file))) << file;
  TMaintenanceCursor cursor = Open("Renamed");
  EXPECT_EQ(cursor.Table->DataFile.GetDescription(), "Items");
  Close(cursor);
  // The old name no longer has any files, so a second rename fails with the missing-file code.
  EXPECT_EQ(CodeOf([&] { RenameTable(*Directory, Cursor(), "Again"); }), KORVEL_OSENOENT);
}

TEST_F(TableMaintenanceTest, RenameToBackupReplacesOlderBackups) {
  TTableDefinition first = Items();
  first.Data.Description = "First";
  Create("ITEMS", first);
  RenameToBackup(*Directory, Cursor());
  for (const char* file : {"ITEMS.DBK", "ITEMS.IBK", "ITEMS.BBK"}) EXPECT_TRUE(fs::exists(Path(file))) << file;
  EXPECT_FALSE(fs::exists(Path("ITEMS.DAT")));

  TTableDefinition second = Items();
  second.Data.Description = "Second";
  Create("ITEMS", second);
  RenameToBackup(*Directory, Cursor());
  // Reads the description straight from the backup file, without opening it as a table. "Second"
  // proves that the second backup took the place of the first instead of being refused or dropped.
  EXPECT_EQ(ReadTableHeaderInfo(Path("ITEMS.DBK")).Description, "Second");
  EXPECT_FALSE(fs::exists(Path("ITEMS.DAT")));
}

TEST_F(TableMaintenanceTest, IndexFileBackupAndRestore) {
  Create();
  TMaintenanceCursor cursor = Open();
  TDataTable& table = *cursor.Table;
  BackupIndexFile(cursor);
  EXPECT_EQ(ReadDiskFile("ITEMS.IBK"), ReadDiskFile("ITEMS.IDX"));
  const auto backupSize = SizeOf("ITEMS.IBK");

  // Change the index file: one more index and pages beyond the backup's end.
  std::vector<index::TIndexFieldInfo> fields;
  // AddSecondaryIndex needs the type, subtype and stored size of the table's fields, listed in
  // field order.
  for (const auto& field : table.DataFile.Fields()) fields.push_back({field.FieldType, field.SubType, field.StoredSize});
  TIndexDescriptor byId = Index("ById", {1});
  // Index() leaves the key size unset, and this descriptor goes directly to the index file instead
  // of through CreateTable, so the size is given by hand.
  byId.SetKeySize(9);
  table.IndexFile.AddSecondaryIndex(byId, fields);
  for (int i = 0; i < 3; ++i) {
    bool changed = false;
    // Each allocated page is released at once; only its place in the file matters. Three of them
    // make the index file longer than the backup, so the restore has to shorten it as well as
    // overwrite it.
    index::TPage* page = table.IndexFile.AllocatePage(nullptr, 1, changed);
    table.IndexFile.ReleasePage(page);
  }
  // Sizes are read from the file system, so the buffered changes have to be written out before the
  // comparison.
  table.WriteBuffers(false, false);
  ASSERT_GT(SizeOf("ITEMS.IDX"), backupSize);

  RestoreIndexFile(cursor, true, false);  // keep the current file and the backup
  EXPECT_EQ(table.IndexFile.SecondaryCount(), 2);
  EXPECT_TRUE(fs::exists(Path("ITEMS.IBK")));

  // Now the backup replaces the current file and is removed afterwards. The table stays open
  // throughout, so the counts below also check that the index file object has taken up the
  // restored state: from 2 secondary indexes back to 1, and no pages.
  RestoreIndexFile(cursor, false, true);
  EXPECT_EQ(table.IndexFile.SecondaryCount(), 1);
  EXPECT_EQ(table.IndexFile.PageCount(), 0u);
  EXPECT_FALSE(fs::exists(Path("ITEMS.IBK")));
  Close(cursor);
  // Checked again after closing, because a close that still wrote out old pages would make the
  // file grow past the restored size.
  EXPECT_EQ(SizeOf("ITEMS.IDX"), backupSize);
  cursor = Open();
  EXPECT_EQ(cursor.Table->IndexFile.SecondaryCount(), 1);
  Close(cursor);
}

TEST_F(TableMaintenanceTest, OpenTableOperationsNeedExclusiveUse) {
  Create();
  TMaintenanceCursor shared = Open("ITEMS", false);
  EXPECT_EQ(CodeOf([&] { BackupIndexFile(shared); }), KORVEL_NEEDEXCLACCESS);
  EXPECT_EQ(CodeOf([&] { EmptyTable(shared); }), KORVEL_NEEDEXCLACCESS);
  EXPECT_EQ(CodeOf([&] { RestoreIndexFile(shared, false, false); }), KORVEL_NEEDEXCLACCESS);
  Close(shared);
  TMaintenanceCursor readOnly = Open();
  // The table really is open for exclusive use; only the cursor is marked read-only. The refusals
  // therefore come from the cursor's flag and not from the way the table was opened.
  readOnly.ReadOnly = true;
  EXPECT_EQ(CodeOf([&] { EmptyTable(readOnly); }), KORVEL_OSEACCES);
  EXPECT_EQ(CodeOf([&] { BackupIndexFile(readOnly); }), KORVEL_OSEACCES);
  Close(readOnly);
}

TEST_F(TableMaintenanceTest, EmptyKeepsTheDefinitionAndEmptiesTheFiles) {
  Create();
  TMaintenanceCursor cursor = Open();
  TDataTable& table = *cursor.Table;
  // Taken before any record exists, so it is the size of the headers alone and the size that
  // emptying has to return to.
  const auto dataHeaderSize = SizeOf("ITEMS.DAT");
  // Gives the files something to lose before the table is emptied: 50 records and a used
  // auto-increment value in the data file, a page in the index file, and 4096 bytes appended to
  // the blob file.
  for (int i = 0; i < 50; ++i) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.DataFile.AllocateRecord(nullptr, record));
    table.DataFile.ReleaseRecord(record);
  }
  table.DataFile.NextAutoInc();
  bool changed = false;
  table.IndexFile.ReleasePage(table.IndexFile.AllocatePage(nullptr, 0, changed));
  const std::string junk(4096, 'x');
  table.BlobFile.WriteAt(static_cast<std::int64_t>(SizeOf("ITEMS.BLB")), junk.data(), junk.size());
  table.WriteBuffers(false, false);
  ASSERT_GT(SizeOf("ITEMS.DAT"), dataHeaderSize);

  // The table stays open, so the checks cover the objects in memory (record count, auto-increment
  // value, cached records, pages) as well as the file sizes. A cache that survived could bring
  // removed records back.
  EmptyTable(cursor);
  EXPECT_EQ(table.DataFile.PhysicalRecordCount(), 0);
  EXPECT_EQ(table.DataFile.Header().LastAutoInc, 0);
  EXPECT_EQ(table.DataFile.CachedRecordCount(), 0u);
  EXPECT_EQ(table.IndexFile.PageCount(), 0u);
  EXPECT_EQ(SizeOf("ITEMS.DAT"), dataHeaderSize);
  EXPECT_EQ(SizeOf("ITEMS.IDX"), index::IndexHeaderSize);
  EXPECT_EQ(SizeOf("ITEMS.BLB"), BlobHeaderSize);
  Close(cursor);

  // Opening the table afresh shows that the fields and indexes come from the emptied files and not
  // from what the earlier table object still remembered.
  cursor = Open();
  EXPECT_EQ(cursor.Table->DataFile.FieldCount(), 3);
  EXPECT_EQ(cursor.Table->IndexFile.SecondaryCount(), 1);
  EXPECT_EQ(cursor.Table->IndexFile.GetIndexDescriptor(1).Name(), "ByName");
  cursor.Table->DataFile.VerifyHeader();
  Close(cursor);
}

// --- The kind of a restructure --------------------------------------------------------------

struct TChangeCase {
  // Name also becomes part of the generated test's name, so it must be unique among the cases and
  // made of characters a test name allows. Change edits a copy of the stored definition, and
  // Expected is the kind of change that edit should lead to.
  const char* Name;
  std::function<void(TTableDefinition&)> Change;
  TTableChange Expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// failure messages; without it the parameter would be shown as raw bytes.
void PrintTo(const TChangeCase& c, std::ostream* out) { *out << c.Name; }

class KindOfChange : public TableMaintenanceTest, public ::testing::WithParamInterface<TChangeCase> {};

TEST_P(KindOfChange, IsDecidedFromTheDefinitions) {
  TTableDefinition created = Items();
  // Gives the DefaultInOtherCase entry something to differ from: "abc" against "ABC" has to count
  // as the same default.
  created.Data.Fields[1].DefaultValue = "abc";
  Create("ITEMS", created);
  TMaintenanceCursor cursor = Open();
  // Compares against the definition read back from the table rather than the one passed to Create,
  // so values filled in during creation are not mistaken for changes. The table is closed again,
  // as the decision needs only the two definitions.
  const TTableDefinition current = ReadTableDefinition(*cursor.Table);
  Close(cursor);
  TTableDefinition next = current;
  GetParam().Change(next);
  ValidateTableDefinition(next, "ITEMS", "");
  EXPECT_EQ(DecideTableChange(current, next, "ITEMS", ""), GetParam().Expected);
}

// The cases fall into three groups: names, descriptions and equivalent spellings need only
// properties stored; changes to the fields, locale, encryption or blob block size need a full
// rewrite; changes to the indexes or text settings need an index rebuild. Items() leaves the block
// size alone, so writing 512 counts as no change while 1024 does. FieldsSwapped exchanges only the
// field numbers and leaves the list order as it is.
INSTANTIATE_TEST_SUITE_P(
    DefinitionPairs, KindOfChange,
    ::testing::Values(
        TChangeCase{"Identical", [](auto&) {}, tcPropertiesOnly},
        TChangeCase{"FieldRenamed", [](auto& d) { d.Data.Fields[1].FieldName = "Title"; }, tcPropertiesOnly},
        TChangeCase{"FieldDescribed", [](auto& d) { d.Data.Fields[1].FieldDescription = "x"; }, tcPropertiesOnly},
        TChangeCase{"IndexRenamed", [](auto& d) { d.SecondaryIndexes[0].SetName("ByTitle"); }, tcPropertiesOnly},
        TChangeCase{"TableDescribed", [](auto& d) { d.Data.Description = "Other"; }, tcPropertiesOnly},
        TChangeCase{"DefaultInOtherCase", [](auto& d) { d.Data.Fields[1].DefaultValue = "ABC"; }, tcPropertiesOnly},
        TChangeCase{"DefaultBlockSizeSpelledOut", [](auto& d) { d.Data.BlobBlockSize = 512; }, tcPropertiesOnly},
        TChangeCase{"StringShortened", [](auto& d) { d.Data.Fields[1].DeclaredSize = 10; }, tcFullRewrite},
        TChangeCase{"TypeChanged",
                    [](auto& d) {
                      // The type cannot change alone: the default "abc" does not fit an integer
                      // field, and the key size of the index over it has to become 5, the size an
                      // integer key has in the creation test.
                      d.Data.Fields[1].FieldType = fldInteger;
                      d.Data.Fields[1].DefaultValue.clear();
                      d.SecondaryIndexes[0].SetKeySize(5);
                    },
                    tcFullRewrite},
        TChangeCase{"RequiredSet", [](auto& d) { d.Data.Fields[1].Required = true; }, tcFullRewrite},
        TChangeCase{"CaseSet", [](auto& d) { d.Data.Fields[1].CharCase = ccUpper; }, tcFullRewrite},
        TChangeCase{"MinimumSet", [](auto& d) { d.Data.Fields[1].MinValue = "a"; }, tcFullRewrite},
        TChangeCase{"FieldsSwapped",
                    [](auto& d) { std::swap(d.Data.Fields[0].FieldNo, d.Data.Fields[1].FieldNo); }, tcFullRewrite},
        TChangeCase{"FieldAdded",
                    [](auto& d) { d.Data.Fields.push_back(testing::Field(4, "Extra", fldDate)); }, tcFullRewrite},
        TChangeCase{"LocaleChanged", [](auto& d) { d.Data.LocaleLanguage = 1049; }, tcFullRewrite},
        TChangeCase{"Encrypted",
                    [](auto& d) {
                      d.Data.Encrypted = true;
                      d.Data.Password = "secret";
                    },
                    tcFullRewrite},
        TChangeCase{"BlockSizeChanged", [](auto& d) { d.Data.BlobBlockSize = 1024; }, tcFullRewrite},
        TChangeCase{"IndexAdded", [](auto& d) { d.SecondaryIndexes.push_back(Index("ById", {1})); }, tcIndexRebuild},
        TChangeCase{"IndexDropped", [](auto& d) { d.SecondaryIndexes.clear(); }, tcIndexRebuild},
        TChangeCase{"IndexMadeUnique", [](auto& d) { d.SecondaryIndexes[0].SetUnique(true); }, tcIndexRebuild},
        TChangeCase{"IndexMadeCaseInsensitive", [](auto& d) { d.SecondaryIndexes[0].SetCaseInsensitive(true); },
                    tcIndexRebuild},
        TChangeCase{"IndexFieldDescending", [](auto& d) { d.SecondaryIndexes[0].SetFieldDescending(0, true); },
                    tcIndexRebuild},
        TChangeCase{"IndexOverAnotherField", [](auto& d) { d.SecondaryIndexes[0] = Index("ByName", {1}); },
                    tcIndexRebuild},
        TChangeCase{"PrimaryDropped", [](auto& d) { d.NoPrimaryKey = true; }, tcIndexRebuild},
        TChangeCase{"TextIndexAdded", [](auto& d) { d.TextIndex = Index("", {2, 3}); }, tcIndexRebuild},
        TChangeCase{"TextSettingsChanged", [](auto& d) { d.TextIndexSettings.StopWords = "the and"; },
                    tcIndexRebuild}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(TableMaintenanceTest, PrimaryAddedToATableWithoutOneIsAnIndexRebuild) {
  TTableDefinition keyless = Items();
  keyless.NoPrimaryKey = true;
  // Clears the descriptor as well as setting the flag, so the created table has neither a primary
  // key nor a leftover description of one.
  keyless.PrimaryIndex = TIndexDescriptor{};
  Create("ITEMS", keyless);
  TMaintenanceCursor cursor = Open();
  const TTableDefinition current = ReadTableDefinition(*cursor.Table);
  Close(cursor);
  EXPECT_TRUE(current.NoPrimaryKey);
  TTableDefinition next = Items();
  ValidateTableDefinition(next, "ITEMS", "");
  EXPECT_EQ(DecideTableChange(current, next, "ITEMS", ""), tcIndexRebuild);
  // Without a primary index on either side slot 0 is not compared.
  TTableDefinition stillKeyless = current;
  stillKeyless.PrimaryIndex = Index("", {2});
  EXPECT_EQ(DecideTableChange(current, stillKeyless, "ITEMS", ""), tcPropertiesOnly);
}

TEST_F(TableMaintenanceTest, AnIndexOverAMissingFieldIsOutOfRange) {
  Create();
  TMaintenanceCursor cursor = Open();
  const TTableDefinition current = ReadTableDefinition(*cursor.Table);
  Close(cursor);
  TTableDefinition next = current;
  // The table has fields 1 to 3. ValidateTableDefinition is left out on purpose here, so it is
  // DecideTableChange itself that has to notice field 7.
  next.SecondaryIndexes[0].SetFieldNumber(0, 7);
  EXPECT_EQ(CodeOf([&] { DecideTableChange(current, next, "ITEMS", ""); }), KORVEL_OUTOFRANGE);
}

TEST_F(TableMaintenanceTest, PropertiesOnlyChangeIsStoredInPlace) {
  Create();
  TMaintenanceCursor cursor = Open();
  // Starting from the stored definition means that the edits below are the only differences; all
  // of them are properties, so the result can be tcPropertiesOnly.
  TTableDefinition next = ReadTableDefinition(*cursor.Table);
  const TIndexDescriptor before = cursor.Table->IndexFile.GetIndexDescriptor(1);
  Close(cursor);
  next.Data.Fields[1].FieldName = "Title";
  next.Data.Fields[1].FieldDescription = "The title";
  next.SecondaryIndexes[0].SetName("ByTitle");
  next.Data.Description = "Renamed things";
  next.Data.UserMajorVersion = 3;
  next.LastAutoInc = 41;

  EXPECT_EQ(AlterTableProperties(*Directory, Cursor(), next), tcPropertiesOnly);
  EXPECT_TRUE(Directory->Tables().empty());
  cursor = Open();
  TDataTable& table = *cursor.Table;
  EXPECT_EQ(table.DataFile.GetFieldDescriptor(2).FieldName, "Title");
  EXPECT_EQ(table.DataFile.GetFieldDescriptor(2).FieldDescription, "The title");
  EXPECT_EQ(table.DataFile.GetDescription(), "Renamed things");
  EXPECT_EQ(table.DataFile.Header().UserMajorVersion, 3);
  EXPECT_EQ(table.DataFile.Header().LastAutoInc, 41);
  TIndexDescriptor after = table.IndexFile.GetIndexDescriptor(1);
  EXPECT_EQ(after.Name(), "ByTitle");
  // Puts the old name back into a copy of the new descriptor. If the bytes then match, the name is
  // the only thing the alteration changed in it.
  after.SetName(before.Name());
  EXPECT_EQ(after.Bytes, before.Bytes);  // tree, key size and fields untouched
  Close(cursor);

  // -1 keeps the table's value.
  next.LastAutoInc = -1;
  EXPECT_EQ(AlterTableProperties(*Directory, Cursor(), next), tcPropertiesOnly);
  cursor = Open();
  EXPECT_EQ(cursor.Table->DataFile.Header().LastAutoInc, 41);
  Close(cursor);
}

TEST_F(TableMaintenanceTest, ChangesNeedingRecordCopiesLeaveTheTableAsItWas) {
  Create();
  const std::string before = ReadDiskFile("ITEMS.DAT");
  TTableDefinition next = Items();
  next.Data.Fields[1].DeclaredSize = 10;
  // A property change travels together with the shortened string. The description must still read
  // "Items" afterwards, which shows that the call does not store the easy part of a change it
  // cannot finish.
  next.Data.Description = "Not stored";
  EXPECT_EQ(AlterTableProperties(*Directory, Cursor(), next), tcFullRewrite);
  TTableDefinition indexed = Items();
  indexed.SecondaryIndexes.push_back(Index("ById", {1}));
  EXPECT_EQ(AlterTableProperties(*Directory, Cursor(), indexed), tcIndexRebuild);
  EXPECT_EQ(ReadTableHeaderInfo(Path("ITEMS.DAT")).Description, "Items");
  EXPECT_TRUE(Directory->Tables().empty());

  TMaintenanceCursor open = Open();
  // The definition asks for nothing new, yet the call is refused: a cursor carrying an open table
  // is enough.
  EXPECT_EQ(CodeOf([&] { AlterTableProperties(*Directory, open, Items()); }), KORVEL_TABLEOPEN);
  Close(open);
}

// --- Callbacks of a restructure -------------------------------------------------------------

TEST(ProgressReporter, ReportsEachStepAndOneHundredAtTheEnd) {
  // A value is due once the percentage has risen by at least the step since the last one reported.
  // With step 25 and 10 slots, 30 is the first value to reach 25, the next must reach 55 and is
  // 60, then 85 gives 90, and Finish() adds 100. With a total of 0 no slot is advanced, so
  // Finish() alone reports.
  struct TCase {
    int Step;
    std::uint32_t Total;
    std::vector<int> Expected;
  };
  const TCase cases[] = {
      {25, 10, {30, 60, 90, 100}},
      {5, 3, {33, 66, 100}},
      {50, 4, {50, 100}},  // 100 reported by the last slot is not repeated
      {5, 0, {100}},
      {0, 2, {50, 100}},
  };
  for (const auto& c : cases) {
    std::vector<int> seen;
    TProgressReporter progress(c.Step, [&](int percent) { seen.push_back(percent); });
    for (std::uint32_t slot = 1; slot <= c.Total; ++slot) progress.Advance(slot, c.Total);
    progress.Finish();
    EXPECT_EQ(seen, c.Expected) << "step " << c.Step << " total " << c.Total;
  }
}

TEST(ProgressReporter, SessionStepsGiveTheStep) {
  TDataSession session;
  // Four steps make a step of 25 percent. Over 8 slots every second one reaches it, and the last
  // slot reports 100 by itself, so Finish() is not called.
  session.Settings.ProgressSteps = 4;
  std::vector<int> seen;
  TProgressReporter progress(session.ProgressStepPercent(), [&](int percent) { seen.push_back(percent); });
  for (std::uint32_t slot = 1; slot <= 8; ++slot) progress.Advance(slot, 8);
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));
}

TEST(DataLossReporter, StopAskingSilencesAndClearingContinueStops) {
  std::vector<std::pair<TDataLossReason, std::string>> calls;
  TDataLossReporter quiet([&](TDataLossReason reason, const std::string& text, bool& stopAsking, bool&) {
    calls.emplace_back(reason, text);
    // The call is recorded first, so the flag is set during the second one. The third report then
    // returns true without reaching the callback, which leaves two recorded calls.
    stopAsking = calls.size() == 2;
  });
  EXPECT_TRUE(quiet.Report(dlConversion, "Price"));
  EXPECT_TRUE(quiet.Report(dlKeyViolation, "ByName"));
  EXPECT_TRUE(quiet.Report(dlNoCounterpart, "Gone"));
  EXPECT_TRUE(quiet.StopAsking());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, dlKeyViolation);
  EXPECT_EQ(calls[1].second, "ByName");

  int asked = 0;
  TDataLossReporter stopping([&](TDataLossReason, const std::string&, bool&, bool& continueOperation) {
    ++asked;
    // Clearing the flag makes this report return false and is remembered: the next one also
    // returns false without asking, so asked stays at 1.
    continueOperation = false;
  });
  EXPECT_FALSE(stopping.Report(dlWriteError, ""));
  EXPECT_FALSE(stopping.Report(dlWriteError, ""));
  EXPECT_TRUE(stopping.Stopped());
  EXPECT_EQ(asked, 1);

  // Without a callback nobody can object, so a reported loss lets the operation continue.
  TDataLossReporter silent(nullptr);
  EXPECT_TRUE(silent.Report(dlValidation, "Name"));
}

}  // namespace
}  // namespace korvel::storage
