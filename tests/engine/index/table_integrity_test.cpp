// Whole-table properties of record changes: an encrypted table keeps none of its text in the
// clear, and every kind of failed change leaves a table that passes the deep check and holds
// exactly what it held before.

#include <gtest/gtest.h>

#include "changes_fixture.h"
#include "engine/tables/table_check.h"
#include "engine/tables/data_session.h"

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

}  // namespace
}  // namespace korvel::index::testing
