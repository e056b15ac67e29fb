// Whole-table properties of record changes: an encrypted table keeps none of its text in the
// clear, every kind of failed change leaves a table that passes the deep check and holds
// exactly what it held before, a failed open leaves the files as it found them, and every
// change met by a failing read or write (or a full disk) at any of its I/O points leaves the
// state before it or after it, never one between.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "changes_fixture.h"
#include "engine/tables/table_check.h"
#include "engine/tables/table_restructure.h"
#include "engine/tables/data_session.h"
#include "engine/storage/file_fault_injector.h"
#include "engine/storage/file_list.h"

namespace korvel::index::testing {
namespace {

class TableIntegrityTest : public ChangesTest {
protected:
  void CreateGoods(bool encrypted) {
    storage::TTableDefinition definition = GoodsDefinition();
    if (encrypted) {
      definition.Data.Encrypted = true;
      definition.Data.Password = "Zamok-77";
    }
    storage::TDataTable* table = nullptr;
    ASSERT_EQ(Directory->CreateTable("GOODS", false, false, definition, table), 0);
    ASSERT_EQ(Directory->CloseTable(table, false, false, false), 0);
  }

  //! Every file of the table's directory with its bytes.
  std::map<std::string, std::string> DirectoryFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
      if (entry.is_regular_file()) files[entry.path().filename().string()] = FileBytes(entry.path().string());
    return files;
  }

  //! The names of the files that differ between two snapshots, empty when none does.
  static std::string ChangedFiles(const std::map<std::string, std::string>& before,
                                  const std::map<std::string, std::string>& after) {
    std::string changed;
    for (const auto& [name, bytes] : before)
      if (!after.contains(name)) changed += name + " gone; ";
      else if (after.at(name) != bytes) changed += name + " changed; ";
    for (const auto& [name, bytes] : after)
      if (!before.contains(name)) changed += name + " added; ";
    return changed;
  }

  void ExpectHealthy() {
    const TTableCheckReport report = CheckTable(*Directory, "GOODS");
    for (const auto& finding : report.Findings) ADD_FAILURE() << DescribeFinding(finding);
  }
};

TEST_F(TableIntegrityTest, EncryptedTableKeepsNoTextInTheClear) {
  CreateGoods(true);
  Session->AddPassword("Zamok-77");
  {
    TDataCursor& cursor = OpenGoods();
    Add(cursor, "Samovar", 101, "Brass samovar from Tula, 1890");
    Add(cursor, "Icon", 102, std::string(2000, 'Q') + "tail-of-the-memo");
    cursor.Close();
  }
  const std::string files = FilesOf("GOODS");
  for (const char* clear : {"Samovar", "Brass samovar", "tail-of-the-memo", "QQQQQQQQ", "Zamok-77", "Name", "ByName"})
    EXPECT_EQ(files.find(clear), std::string::npos) << clear;

  // It opens with its password and reads back; without it, the callback is asked and gives up.
  {
    TDataCursor& cursor = OpenGoods();
    auto record = Seek(cursor, 1);
    EXPECT_EQ(GetString(cursor, record, fName), "Samovar");
    EXPECT_EQ(Memo(cursor, record), "Brass samovar from Tula, 1890");
    cursor.Close();
  }
  ExpectHealthy();
  Session->RemoveAllPasswords();
  TDataCursor cursor(*Directory);
  cursor.SetTableName("GOODS");
  int asked = 0;
  cursor.SetPasswordCallback([&] {
    ++asked;
    Session->AddPassword("wrong");
    return asked < 2;
  });
  EXPECT_EQ(CodeOf([&] { cursor.Open(); }), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 2);
}

TEST_F(TableIntegrityTest, FailedChangesStoreNothingAndTheTableStaysWhole) {
  CreateGoods(false);
  TDataCursor& cursor = OpenGoods();
  Add(cursor, "Vase", 1, "blue");
  Add(cursor, "Clock", 2, std::string(1500, 'c'));
  const std::string before = FilesOf("GOODS");

  struct TFailure {
    const char* What;
    TEngineErrorCode Code;
    std::function<void()> Change;
  };
  const std::vector<TFailure> failures = {
      {"duplicate name", KORVEL_KEYVIOL, [&] { Add(cursor, "Vase", 3, std::string(800, 'x')); }},
      {"duplicate code", KORVEL_KEYVIOL, [&] { Add(cursor, "Lamp", 2, "memo"); }},
      {"below the minimum", KORVEL_MINVALERR,
       [&] {
         std::vector<std::uint8_t> record(cursor.GetRecordSize());
         cursor.InitRecord(record.data());
         PutString(cursor, record, fName, "Cup");
         PutInt(cursor, record, fCode, 9);
         PutInt(cursor, record, fNum, -1);
         cursor.InsertRecord(record.data());
       }},
      {"required value missing", KORVEL_REQDERR,
       [&] {
         std::vector<std::uint8_t> record(cursor.GetRecordSize());
         cursor.InitRecord(record.data());
         PutString(cursor, record, fName, "Cup");
         cursor.PutField(fNum, record.data(), nullptr);
         cursor.InsertRecord(record.data());
       }},
      {"modify onto another's name", KORVEL_KEYVIOL,
       [&] {
         auto record = Seek(cursor, 2);
         PutString(cursor, record, fName, "Vase");
         SetMemo(cursor, record, std::string(3000, 'm'));
         cursor.ModifyRecord(record.data());
       }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.What);
    EXPECT_EQ(CodeOf(failure.Change), failure.Code);
    cursor.FreeBlobs(true);
    EXPECT_EQ(FilesOf("GOODS"), before);
    ExpectHealthy();
  }
}

// The index file is recreated for a lost one only by an open that goes through: an open that
// fails, for whatever reason, must not leave an empty index file that every later open takes
// for a corrupt one.
TEST_F(TableIntegrityTest, AFailedOpenLeavesTheFilesAsItFoundThem) {
  const std::string blob = Dir + "/GOODS.BLB";
  struct TCase {
    const char* What;
    bool LoseIndex;
    bool Encrypted;
    std::function<void()> Break;
    std::function<void()> Mend;
  };
  std::string kept;
  const std::vector<TCase> cases = {
      {"blob file missing", false, false, [&] { kept = FileBytes(blob); std::filesystem::remove(blob); },
       [&] { std::ofstream(blob, std::ios::binary) << kept; }},
      {"blob file missing, index file lost", true, false,
       [&] { kept = FileBytes(blob); std::filesystem::remove(blob); },
       [&] { std::ofstream(blob, std::ios::binary) << kept; }},
      {"blob header corrupt, index file lost", true, false,
       [&] {
         kept = FileBytes(blob);
         std::string bad = kept;
         bad[8] = char(bad[8] ^ 0x5A);  // the format version
         std::ofstream(blob, std::ios::binary) << bad;
       },
       [&] { std::ofstream(blob, std::ios::binary) << kept; }},
      {"password refused, index file lost", true, true, [&] { Session->RemoveAllPasswords(); },
       [&] { Session->AddPassword("Zamok-77"); }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.What);
    CreateGoods(test.Encrypted);
    Session->AddPassword("Zamok-77");
    {
      TDataCursor& cursor = OpenGoods();
      Add(cursor, "Vase", 1, "blue");
      Add(cursor, "Clock", 2, std::string(1500, 'c'));
      Cursors.clear();
    }
    if (test.LoseIndex) std::filesystem::remove(Dir + "/GOODS.IDX");
    test.Break();
    const auto before = DirectoryFiles();
    for (int attempt = 0; attempt < 2; ++attempt) {
      TDataCursor cursor(*Directory);
      cursor.SetTableName("GOODS");
      EXPECT_NE(CodeOf([&] { cursor.Open(); }), 0);
      EXPECT_EQ(ChangedFiles(before, DirectoryFiles()), "");
      EXPECT_TRUE(Directory->Tables().empty());
    }
    test.Mend();
    {
      TDataCursor& cursor = OpenGoods();
      EXPECT_EQ(cursor.GetTotalRecordCount(), 2);
      Cursors.clear();
    }
    ExpectHealthy();
    Directory->DeleteTable("GOODS", false);
  }
}

// An open that meets a failing read or write anywhere, the rebuild of a lost index file
// included, leaves the files as it found them, and the next open goes through.
TEST_F(TableIntegrityTest, AnOpenFailingAtAnyPointLeavesTheFilesAsItFoundThem) {
  for (const bool loseIndex : {false, true}) {
    SCOPED_TRACE(loseIndex ? "index file lost" : "all files there");
    CreateGoods(false);
    {
      TDataCursor& cursor = OpenGoods();
      Add(cursor, "Vase", 1, "blue");
      Add(cursor, "Clock", 2, std::string(1500, 'c'));
      Cursors.clear();
    }
    const std::string index = FileBytes(Dir + "/GOODS.IDX");
    if (loseIndex) std::filesystem::remove(Dir + "/GOODS.IDX");
    const auto before = DirectoryFiles();
    storage::TFileFaultInjector injector;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE("failing point " + std::to_string(n));
      injector.Arm({.Operations = storage::AllFileOperations, .FailAt = n});
      TDataCursor cursor(*Directory);
      cursor.SetTableName("GOODS");
      const TEngineErrorCode code = CodeOf([&] { cursor.Open(); });
      const bool faulted = injector.Faults() > 0;
      if (cursor.IsOpen()) cursor.Close();
      injector.Disarm();
      if (!faulted) {
        EXPECT_EQ(code, 0);
        break;
      }
      if (code == 0) continue;  // the fault was met where it does not matter
      EXPECT_EQ(ChangedFiles(before, DirectoryFiles()), "");
      EXPECT_TRUE(Directory->Tables().empty());
      ASSERT_LT(n, 1000u);
    }
    {
      TDataCursor& cursor = OpenGoods();
      EXPECT_EQ(cursor.GetTotalRecordCount(), 2);
      Cursors.clear();
    }
    ExpectHealthy();
    Directory->DeleteTable("GOODS", false);
  }
}

// Emptying builds the empty files beside the table and renames them in: a rename refused at
// any of its points (a directory that takes no new names, a file held elsewhere) leaves the
// table as it was, pending changes included, usable through the same cursor, and no work file
// behind.
TEST_F(TableIntegrityTest, AnEmptyWhoseRenameFailsLeavesTheTableWithItsRecords) {
  CreateGoods(false);
  {
    TDataCursor& cursor = OpenGoods();
    Add(cursor, "Vase", 1, "blue");
    Add(cursor, "Clock", 2, std::string(1500, 'c'));
    Cursors.clear();
  }
  storage::TFileFaultInjector injector;
  std::map<std::string, std::string> before;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing rename " + std::to_string(n));
    ASSERT_LT(n, 100u);
    TDataCursor cursor(*Directory);
    cursor.SetTableName("GOODS");
    cursor.SetExclusive(true);
    cursor.Open();
    // Written out only by the empty itself: a failed one must not lose it.
    if (n == 1) Add(cursor, "Lamp", 3, std::string(700, 'l'));
    if (n == 2) before = DirectoryFiles();
    storage::TMaintenanceCursor maintenance;
    maintenance.TableName = "GOODS";
    maintenance.Exclusive = true;
    maintenance.Table = cursor.GetTable();
    injector.Arm({.Operations = storage::OperationBit(storage::fopRename), .FailAt = n});
    const TEngineErrorCode code = CodeOf([&] { storage::EmptyTable(maintenance); });
    const bool faulted = injector.Faults() > 0;
    injector.Disarm();
    if (!faulted) {
      EXPECT_EQ(code, 0);
      EXPECT_GT(n, 2u) << "the empty renamed nothing";
      EXPECT_EQ(cursor.GetTable()->DataFile.PhysicalRecordCount(), 0);
      cursor.Close();
      break;
    }
    EXPECT_NE(code, 0);
    EXPECT_EQ(cursor.GetTotalRecordCount(), 3);
    EXPECT_EQ(Memo(cursor, Seek(cursor, 3)).size(), 700u);
    cursor.Close();
    if (n >= 2) {
      EXPECT_EQ(ChangedFiles(before, DirectoryFiles()), "");
    }
    ExpectHealthy();
  }
  std::set<std::string> names;
  for (const auto& [name, bytes] : DirectoryFiles()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"GOODS.BLB", "GOODS.DAT", "GOODS.IDX"}));
  EXPECT_EQ(OpenGoods().GetTotalRecordCount(), 0);
  Cursors.clear();
  ExpectHealthy();
}

// The empty table keeps all the definition on disk and in memory, encrypted or not, and its
// auto-increment values start again at 1.
TEST_F(TableIntegrityTest, AnEmptyTableKeepsItsDefinition) {
  struct TCase {
    const char* What;
    bool InMemory;
    bool Encrypted;
  };
  for (const TCase test : {TCase{"on disk", false, false}, TCase{"encrypted", false, true}, TCase{"in memory", true, false}}) {
    SCOPED_TRACE(test.What);
    storage::TDataDirectory& directory = test.InMemory ? Session->OpenDirectory("Memory", "") : *Directory;
    storage::TTableDefinition definition = GoodsDefinition();
    definition.Data.Description = "Collection goods";
    definition.Data.UserMajorVersion = 3;
    definition.Data.UserMinorVersion = 14;
    definition.Data.Fields[fName - 1].FieldDescription = "What the thing is called";
    if (test.Encrypted) {
      definition.Data.Encrypted = true;
      definition.Data.Password = "Zamok-77";
      Session->AddPassword("Zamok-77");
    }
    storage::TDataTable* created = nullptr;
    ASSERT_EQ(directory.CreateTable("GOODS", test.InMemory, false, definition, created), 0);
    ASSERT_EQ(directory.CloseTable(created, false, false, false), 0);
    auto open = [&] {
      Cursors.push_back(std::make_unique<TDataCursor>(directory));
      TDataCursor& cursor = *Cursors.back();
      cursor.SetTableName("GOODS");
      cursor.SetInMemory(test.InMemory);
      cursor.SetExclusive(true);
      cursor.Open();
      return &cursor;
    };
    TDataCursor* cursor = open();
    Add(*cursor, "Vase", 1, "blue");
    Add(*cursor, "Clock", 2, std::string(1500, 'c'));
    const storage::TTableDefinition full = storage::ReadTableDefinition(*cursor->GetTable());
    ASSERT_GT(full.LastAutoInc, 0);

    storage::TMaintenanceCursor maintenance;
    maintenance.TableName = "GOODS";
    maintenance.InMemory = test.InMemory;
    maintenance.Exclusive = true;
    maintenance.Table = cursor->GetTable();
    storage::EmptyTable(maintenance);
    Cursors.clear();

    cursor = open();
    storage::TDataTable& table = *cursor->GetTable();
    EXPECT_EQ(cursor->GetTotalRecordCount(), 0);
    const storage::TTableDefinition empty = storage::ReadTableDefinition(table);
    EXPECT_EQ(empty.LastAutoInc, 0);
    ASSERT_EQ(empty.Data.Fields.size(), full.Data.Fields.size());
    for (std::size_t i = 0; i < full.Data.Fields.size(); ++i) {
      std::array<std::uint8_t, storage::FieldDescriptorSize> a{}, b{};
      storage::StoreFieldDescriptor(full.Data.Fields[i], a);
      storage::StoreFieldDescriptor(empty.Data.Fields[i], b);
      EXPECT_EQ(a, b) << full.Data.Fields[i].FieldName;
    }
    EXPECT_EQ(empty.Data.Fields[fName - 1].FieldDescription, "What the thing is called");
    ASSERT_EQ(empty.SecondaryIndexes.size(), full.SecondaryIndexes.size());
    for (std::size_t i = 0; i < full.SecondaryIndexes.size(); ++i) {
      EXPECT_EQ(empty.SecondaryIndexes[i].Name(), full.SecondaryIndexes[i].Name());
      EXPECT_EQ(empty.SecondaryIndexes[i].KeySize(), full.SecondaryIndexes[i].KeySize());
      EXPECT_EQ(empty.SecondaryIndexes[i].Unique(), full.SecondaryIndexes[i].Unique());
    }
    EXPECT_EQ(empty.PrimaryIndex.KeySize(), full.PrimaryIndex.KeySize());
    EXPECT_EQ(empty.Data.Encrypted, test.Encrypted);
    EXPECT_EQ(empty.Data.Password, full.Data.Password);
    EXPECT_EQ(empty.Data.Description, "Collection goods");
    EXPECT_EQ(empty.Data.UserMajorVersion, 3);
    EXPECT_EQ(empty.Data.UserMinorVersion, 14);
    EXPECT_EQ(empty.Data.BlobBlockSize, full.Data.BlobBlockSize);
    EXPECT_TRUE(table.BlobFile.IsOpen);

    // The table takes records again, its numbering started afresh.
    Add(*cursor, "Samovar", 4, std::string(900, 's'));
    auto record = Seek(*cursor, 1);
    EXPECT_EQ(GetInt(*cursor, record, fCode), 4);
    EXPECT_EQ(Memo(*cursor, record).size(), 900u);
    Cursors.clear();
    if (test.InMemory) {
      for (const char* extension : {".DBK", ".IBK", ".BBK"})
        EXPECT_FALSE(storage::FileList().FileExists("GOODS" + std::string(extension), true));
      storage::TMaintenanceCursor drop;
      drop.TableName = "GOODS";
      drop.InMemory = true;
      storage::DeleteTable(directory, drop);
      Session->CloseDirectory(directory);
    } else {
      const std::string files = test.Encrypted ? "" : FilesOf("GOODS");
      EXPECT_EQ(files.find("Vase"), std::string::npos);
      ExpectHealthy();
      std::size_t count = 0;
      for (const auto& entry : std::filesystem::directory_iterator(Dir)) count += entry.is_regular_file();
      EXPECT_EQ(count, 3u);
      Directory->DeleteTable("GOODS", false);
    }
    Session->RemoveAllPasswords();
  }
}

// --- Every change against a failure at each of its I/O points --------------------------------

enum TFaultMode { fmFail, fmShortWrite, fmDiskGone, fmDiskFull };

struct TChangeCase {
  const char* Name;
  //! Runs the change on GOODS (closed, with three records).
  std::function<void(class FaultSurvivalTest&)> Change;
  //! Set when a failure of this change is known to end between the states, for a reason
  //! outside the storage and maintenance code: the test is skipped with it.
  const char* KnownFault = nullptr;
};

void PrintTo(const TChangeCase& change, std::ostream* out) { *out << change.Name; }

class FaultSurvivalTest : public TableIntegrityTest,
                          public ::testing::WithParamInterface<std::tuple<TChangeCase, TFaultMode>> {
public:
  //! A cursor on GOODS, exclusive when asked.
  TDataCursor& Open(bool exclusive = false) {
    Cursors.push_back(std::make_unique<TDataCursor>(*Directory));
    TDataCursor& cursor = *Cursors.back();
    cursor.SetTableName("GOODS");
    cursor.SetExclusive(exclusive);
    cursor.Open();
    return cursor;
  }
  storage::TDataDirectory& Database() { return *Directory; }
  //! Arms the injector for the attempt; the change calls it where its faults may begin.
  void Arm() { Injector.Arm(Plan); }

  using ChangesTest::Add;
  using ChangesTest::Seek;
  using ChangesTest::PutString;
  using ChangesTest::SetMemo;

protected:
  void SetUp() override {
    TableIntegrityTest::SetUp();
    CreateGoods(false);
    {
      TDataCursor& cursor = OpenGoods();
      Add(cursor, "Vase", 1, "blue");
      Add(cursor, "Clock", 2, std::string(1500, 'c'));
      Add(cursor, "Lamp", 3, "");
      Cursors.clear();
    }
    Template = DirectoryFiles();
  }
  void TearDown() override {
    Injector.Disarm();
    TableIntegrityTest::TearDown();
  }

  //! Puts the table's files back as SetUp left them, in a fresh directory object.
  void Restore() {
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) std::filesystem::remove(entry.path());
    for (const auto& [name, bytes] : Template) std::ofstream(Dir + "/" + name, std::ios::binary) << bytes;
    Directory = &Session->OpenDirectory("DB", Dir);
  }

  //! Field types, then every live record in primary-key order with its fields and memo.
  std::string Contents() {
    TDataCursor& cursor = OpenGoods();
    std::string text;
    for (const auto& field : cursor.GetFieldDescriptors()) text += std::to_string(field.FieldType) + ",";
    const TIndexFile& indexes = cursor.GetTable()->IndexFile;
    for (std::uint8_t slot = 1; slot <= indexes.SecondaryCount(); ++slot)
      text += indexes.GetIndexDescriptor(slot).Name() + ",";
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.SwitchToIndexNumber(PrimarySlot);
    cursor.First();
    while (cursor.GetNextRecord(record.data()) == 0) {
      text += "|" + std::to_string(GetInt(cursor, record, fId).value_or(-1)) + " " +
              GetString(cursor, record, fName).value_or("-") + " " +
              (cursor.GetFieldDescriptors()[fCode - 1].FieldType == storage::fldString
                   ? GetString(cursor, record, fCode).value_or("-")
                   : std::to_string(GetInt(cursor, record, fCode).value_or(-1))) +
              " " + std::to_string(Memo(cursor, record).size());
    }
    Cursors.clear();
    return text;
  }

  std::map<std::string, std::string> Template;
  storage::TFileFaultInjector Injector;
  storage::TFaultPlan Plan;
};

//! Three changes in a transaction, then the commit: its write-out is where the faults begin.
void Commit(FaultSurvivalTest& t, bool exclusive) {
  TDataCursor& cursor = t.Open(exclusive);
  t.Database().StartTransaction();
  t.Add(cursor, "Samovar", 4, std::string(2500, 's'));
  auto record = t.Seek(cursor, 2);
  t.SetMemo(cursor, record, std::string(700, 'C'));
  cursor.ModifyRecord(record.data());
  cursor.DeleteRecord(t.Seek(cursor, 3).data());
  t.Arm();
  t.Database().Commit(true, false);
}

const std::vector<TChangeCase>& ChangeCases() {
  static const std::vector<TChangeCase> cases = {
      {"Insert", [](FaultSurvivalTest& t) {
         TDataCursor& cursor = t.Open();
         t.Arm();
         t.Add(cursor, "Samovar", 4, std::string(2500, 's'));
       }},
      {"Modify", [](FaultSurvivalTest& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 2);
         t.Arm();
         t.PutString(cursor, record, fName, "Clock, Tula");
         t.SetMemo(cursor, record, std::string(2200, 'C'));
         cursor.ModifyRecord(record.data());
       }},
      {"Delete", [](FaultSurvivalTest& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 2);
         t.Arm();
         cursor.DeleteRecord(record.data());
       }},
      {"BlobWrite", [](FaultSurvivalTest& t) {
         TDataCursor& cursor = t.Open();
         auto record = t.Seek(cursor, 1);
         t.Arm();
         t.SetMemo(cursor, record, std::string(3100, 'b'));
         cursor.ModifyRecord(record.data());
       }},
      {"Commit", [](FaultSurvivalTest& t) { Commit(t, false); }},
      {"CommitExclusive", [](FaultSurvivalTest& t) { Commit(t, true); }},
      {"Rewrite", [](FaultSurvivalTest& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.Data.Fields[fCode - 1].FieldType = storage::fldString;
         next.Data.Fields[fCode - 1].DeclaredSize = 8;
         t.Arm();
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"IndexRebuild", [](FaultSurvivalTest& t) {
         storage::TTableDefinition next = GoodsDefinition();
         next.SecondaryIndexes.push_back(IndexOn("ByNum", fNum, false, true, next.Data.Fields));
         t.Arm();
         AlterTable(t.Database(), "GOODS", next);
       }},
      {"Empty",
       [](FaultSurvivalTest& t) {
         TDataCursor& cursor = t.Open(true);
         storage::TMaintenanceCursor maintenance;
         maintenance.TableName = "GOODS";
         maintenance.Exclusive = true;
         maintenance.Table = cursor.GetTable();
         t.Arm();
         storage::EmptyTable(maintenance);
       }},
  };
  return cases;
}

// Loops over the change's I/O points: each attempt fails at the next one (or, for a full disk,
// meets it after the next 256 bytes of growth), the table is closed and opened again, and it
// must pass the deep check and hold exactly the state before the change or after it. The
// first attempt that meets no fault must complete the change.
TEST_P(FaultSurvivalTest, EveryFailureLeavesTheStateBeforeOrAfter) {
  const auto& [change, mode] = GetParam();
  if (change.KnownFault) GTEST_SKIP() << change.KnownFault;
  const std::string before = Contents();
  change.Change(*this);
  Injector.Disarm();
  Cursors.clear();
  Session->CloseDirectory(*Directory);
  Directory = &Session->OpenDirectory("DB", Dir);
  const std::string after = Contents();
  ASSERT_NE(before, after);

  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n));
    ASSERT_LT(n, 3000u);
    Restore();
    Plan = {.Operations = storage::AllFileOperations};
    switch (mode) {
      case fmFail: Plan.FailAt = n; break;
      case fmShortWrite:
        Plan.Operations = storage::OperationBit(storage::fopWrite);
        Plan.FailAt = n;
        Plan.ShortWrite = true;
        break;
      // A device that stops transferring: renames and deletes still go, as they must for a
      // failed restructure to put its files back.
      case fmDiskGone:
        Plan.Operations = storage::TransferOperations;
        Plan.FailAt = n;
        Plan.Persistent = true;
        break;
      case fmDiskFull:
        Plan.Operations = storage::TransferOperations;
        Plan.SpaceLeft = std::int64_t(n - 1) * 256;
        break;
    }
    std::string failure;
    try {
      change.Change(*this);
    } catch (const EKORVELEngineError& error) {
      failure = error.what();
    }
    const bool faulted = Injector.Faults() > 0;
    Injector.Disarm();
    // Drop everything: what the engine still holds is written out or thrown away here.
    try {
      Cursors.clear();
      if (Directory->InTransaction) Directory->Rollback();
    } catch (const EKORVELEngineError& error) {
      ADD_FAILURE() << "closing after the failure: " << error.what();
    }
    Session->CloseDirectory(*Directory);
    Directory = &Session->OpenDirectory("DB", Dir);
    const std::string now = [&] {
      try {
        return Contents();
      } catch (const EKORVELEngineError& error) {
        return std::string("does not open: ") + error.what();
      }
    }();
    if (!faulted) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(now, after);
      // A delete needs no room on the disk.
      if (mode != fmDiskFull) {
        EXPECT_GT(n, 1u) << "the change met no fault at all";
      }
      ExpectHealthy();
      break;
    }
    if (now != before && now != after) {
      ADD_FAILURE() << "between the states after: " << (failure.empty() ? "no error" : failure) << "\n  " << now
                    << "\n  before: " << before << "\n  after:  " << after;
      break;
    }
    try {
      ExpectHealthy();
    } catch (const EKORVELEngineError& error) {
      ADD_FAILURE() << "deep check: " << error.what();
    }
    if (HasFailure()) break;
  }
}

std::string CaseName(const ::testing::TestParamInfo<FaultSurvivalTest::ParamType>& info) {
  static const char* const modes[] = {"Fail", "ShortWrite", "DiskGone", "DiskFull"};
  return std::string(std::get<0>(info.param).Name) + "_" + modes[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Changes, FaultSurvivalTest,
                         ::testing::Combine(::testing::ValuesIn(ChangeCases()),
                                            ::testing::Values(fmFail, fmShortWrite, fmDiskGone, fmDiskFull)),
                         CaseName);


// --- An import meeting a full disk ------------------------------------------------------------

// Rows go in as the tool's import puts them: under a write lock held across a batch and given
// up between batches, each memo written before its insert, until the disk is full. Whatever
// point the full disk is met at, the table opens again whole, holds every row whose insert
// went through with its memo and nothing of the failing row, and takes rows again once there
// is room.
TEST_F(TableIntegrityTest, AnImportMeetingAFullDiskKeepsWhatItStoredAndNothingElse) {
  constexpr int RowsPerBatch = 3;
  auto memoOf = [](int row) { return std::string(300 + 170 * (row % 7), char('a' + row % 26)); };
  auto nameOf = [](int row) { return "Row" + std::to_string(row); };
  storage::TFileFaultInjector injector;
  for (std::int64_t space = 0; space <= 24000; space += 97) {
    SCOPED_TRACE("space left " + std::to_string(space));
    CreateGoods(false);
    std::vector<int> stored;
    int failing = 0;
    {
      TDataCursor cursor(*Directory);
      cursor.SetTableName("GOODS");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      injector.Arm({.SpaceLeft = space});
      bool locked = false;
      try {
        for (int row = 1; row <= 200 && !failing; ++row) {
          failing = row;
          if (!locked) {
            cursor.BeginWriteOperation();
            locked = true;
          }
          cursor.InitRecord(record.data());
          PutString(cursor, record, fName, nameOf(row));
          PutInt(cursor, record, fCode, row);
          const std::string memo = memoOf(row);
          std::uint32_t size = 0;
          TEngineErrorCode code = cursor.OpenBlob(fMemo, record.data(), TDataCursor::bomReadWrite, size);
          if (code == 0) code = cursor.WriteBlob(fMemo, record.data(), 0, std::uint32_t(memo.size()), memo.data());
          if (code != 0) break;
          cursor.InsertRecord(record.data(), false);
          stored.push_back(row);
          failing = 0;
          if (stored.size() % RowsPerBatch == 0) {
            locked = false;
            failing = row + 1;  // a failing write-out fails the import before the next row
            cursor.EndWriteOperation();
            failing = 0;
          }
        }
      } catch (const EKORVELEngineError&) {
        // The full disk, met in the memo, the insert or the write-out at the end of a batch.
      }
      // The import's way out: its blobs dropped, its lock given up, the table closed.
      try {
        cursor.FreeBlobs(true);
        if (locked) cursor.EndWriteOperation();
      } catch (const EKORVELEngineError&) {
      }
      try {
        cursor.Close();
      } catch (const EKORVELEngineError& error) {
        ADD_FAILURE() << "closing after the failure: " << error.what();
      }
      ASSERT_GT(injector.Faults(), 0u) << "the disk never filled";
      injector.Disarm();
    }
    ASSERT_NE(failing, 0);
    Session->CloseDirectory(*Directory);
    Directory = &Session->OpenDirectory("DB", Dir);
    ExpectHealthy();

    auto expectRows = [&](const std::vector<int>& rows) {
      TDataCursor& cursor = OpenGoods();
      std::map<std::string, std::string> found;
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      cursor.SwitchToIndexNumber(PrimarySlot);
      cursor.First();
      while (cursor.GetNextRecord(record.data()) == 0)
        found[GetString(cursor, record, fName).value_or("-")] = Memo(cursor, record);
      EXPECT_EQ(cursor.GetTotalRecordCount(), rows.size());
      EXPECT_EQ(found.size(), rows.size());
      for (const int row : rows) {
        const auto it = found.find(nameOf(row));
        if (it == found.end()) ADD_FAILURE() << nameOf(row) << " was stored and is gone";
        else EXPECT_EQ(it->second, memoOf(row)) << nameOf(row);
      }
      return std::ref(cursor);
    };
    {
      TDataCursor& cursor = expectRows(stored);
      EXPECT_FALSE(std::ranges::count(stored, failing)) << nameOf(failing);
      // With room again, the failing row goes in as any other.
      cursor.BeginWriteOperation();
      Add(cursor, nameOf(failing), failing, memoOf(failing));
      cursor.EndWriteOperation();
      Cursors.clear();
    }
    ExpectHealthy();
    stored.push_back(failing);
    expectRows(stored);
    Cursors.clear();
    Directory->DeleteTable("GOODS", false);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace korvel::index::testing
