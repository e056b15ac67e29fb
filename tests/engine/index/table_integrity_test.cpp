// Whole-table properties of record changes: an encrypted table keeps none of its text in the
// clear, and every kind of failed change leaves a table that passes the deep check and holds
// exactly what it held before.

#include <gtest/gtest.h>

#include <filesystem>

#include "changes_fixture.h"
#include "engine/index/table_check.h"
#include "engine/storage/data_session.h"
#include "engine/storage/file_fault_injector.h"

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

}  // namespace
}  // namespace korvel::index::testing
