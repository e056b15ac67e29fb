// A table made by CREATE TABLE is the table `korvel create` makes from the corresponding JSON
// definition: `korvel info --json` shows the same header, descriptors and indexes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/sql/definition_executor.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "tool_test.h"

namespace korvel::tools::testing {
namespace {

// Compares two ways of making a table: an SQL statement run inside the test process and a JSON
// definition handed to the tool. The fixture runs each statement through a short-lived session,
// then lets the tool print both tables as JSON and requires the two values to be equal, which
// covers the header, descriptors and indexes in one comparison. The last test takes a table with
// rows through a chain of ALTER, CREATE INDEX and DROP INDEX statements. A separate process
// verifies the table after each step and exports it at the end.
class CreateTableStatementTest : public TToolTest {
protected:
  // The session is local to the call, so no statement shares an open table with the next one or
  // with the tool processes that tests start in between.
  void Execute(const std::string& text) {
    storage::TDataSession session;
    storage::TDataDirectory& directory = session.OpenDirectory(Db(), Db());
    sql::TQueryStatement statement(&directory);
    statement.Parse(text);
    sql::ExecuteDefinition(statement, *statement.MasterQuery);
  }

  //! What `korvel info --json` shows of the table, without the time of the last write.
  nlohmann::json Info(const std::string& table) {
    const TRun run = Run("info --json '" + Db() + "' " + table);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    // The false turns parse exceptions off: output that is not JSON becomes a discarded value, and
    // the check below then prints the raw text.
    nlohmann::json info = nlohmann::json::parse(run.Out, nullptr, false);
    EXPECT_FALSE(info.is_discarded()) << run.Out;
    // The two tables are written one after the other, so their times may differ even when
    // everything else matches.
    info.erase("LastUpdated");
    return info;
  }

  // The statement has to name its table Stated. The other table is called Made because the tool is
  // given no name here and takes it from Made.json.
  void ExpectSameTable(const std::string& statement, const std::string& json) {
    Execute(statement);
    Write("Made.json", json);
    const TRun created = Run("create '" + Db() + "' '" + Path("Made.json") + "'");
    ASSERT_EQ(created.ExitCode, 0) << created.All();
    const nlohmann::json fromStatement = Info("Stated");
    const nlohmann::json fromJson = Info("Made");
    // The patch runs from the JSON table to the stated one, so a failure lists only the values in
    // which the statement's table departs.
    EXPECT_EQ(fromStatement, fromJson) << nlohmann::json::diff(fromJson, fromStatement).dump(1);
  }
};

// Both texts must change together. A column's place in the statement is its number in the JSON:
// Name is second and ID first, so the key (Name, ID) becomes [2, 1], and Notes, the fourteenth
// column, gives 14 in the text index. DESC stands for the whole key and sets all sixteen direction
// flags, though the key has two fields. Of DECIMAL(12, 2) just the 2 appears in the definition.
TEST_F(CreateTableStatementTest, EveryKindOfColumnIndexAndTableOption) {
  ExpectSameTable(
      "CREATE TABLE Stated ("
      " ID AUTOINC,"
      " Name CHAR(40) DESCRIPTION 'Item name' NOT NULL DEFAULT 'new' MIN 'A' MAX 'zzz' CHARCASE UPPER,"
      " Qty SMALLINT DEFAULT '1' MINIMUM '0' MAXIMUM '999',"
      " Price DECIMAL(12, 2), Cost MONEY, Weight FLOAT, Pieces LARGEINT, Flags WORD,"
      " Bought DATE DEFAULT 'CURRENT_DATE', At TIME, Seen TIMESTAMP, Lent BOOLEAN DEFAULT 'FALSE',"
      " Code BYTES(6), Notes MEMO, Picture GRAPHIC, Raw BLOB(1, 2),"
      " UNIQUE DESC NOCASE PRIMARY KEY (Name, ID) COMPRESS FULL"
      " TEXT INDEX (Notes, Name)"
      " DESCRIPTION 'Collection items' BLOB BLOCK SIZE 1024 LANGUAGE 'Russian'"
      " USER MINOR VERSION 4 USER MAJOR VERSION 2)",
      R"({"Description": "Collection items", "LocaleLanguage": 1049, "LocaleSort": 0,
          "BlobBlockSize": 1024, "UserMajorVersion": 2, "UserMinorVersion": 4,
          "Fields": [
            {"FieldName": "ID", "FieldType": "autoinc"},
            {"FieldName": "Name", "FieldType": "string", "DeclaredSize": 40, "FieldDescription": "Item name",
             "Required": true, "DefaultValue": "new", "MinValue": "A", "MaxValue": "zzz", "CharCase": 2},
            {"FieldName": "Qty", "FieldType": "smallint", "DefaultValue": "1", "MinValue": "0", "MaxValue": "999"},
            {"FieldName": "Price", "FieldType": "bcd", "DeclaredDecimals": 2},
            {"FieldName": "Cost", "FieldType": "float", "SubType": 21},
            {"FieldName": "Weight", "FieldType": "float"},
            {"FieldName": "Pieces", "FieldType": "largeint"},
            {"FieldName": "Flags", "FieldType": "word"},
            {"FieldName": "Bought", "FieldType": "date", "DefaultValue": "CURRENT_DATE"},
            {"FieldName": "At", "FieldType": "time"},
            {"FieldName": "Seen", "FieldType": "timestamp"},
            {"FieldName": "Lent", "FieldType": "boolean", "DefaultValue": "FALSE"},
            {"FieldName": "Code", "FieldType": "bytes", "DeclaredSize": 6},
            {"FieldName": "Notes", "FieldType": "memo"},
            {"FieldName": "Picture", "FieldType": "blob", "SubType": 26},
            {"FieldName": "Raw", "FieldType": "blob", "SubType": 23}
          ],
          "PrimaryIndex": {"Fields": [2, 1], "Descending": true,
                           "DescendingFields": [true, true, true, true, true, true, true, true,
                                                true, true, true, true, true, true, true, true],
                           "CaseInsensitive": true, "Compression": 3},
          "TextIndex": {"Fields": [14, 2], "Compression": 3}})");
}

// The JSON spells out block size 512 and major version 1 because the statement leaves them out, so
// the test also pins the statement's defaults. The field types are given as numbers here and as
// words in the test above.
TEST_F(CreateTableStatementTest, ATableWithoutAPrimaryKey) {
  ExpectSameTable("CREATE TABLE Stated (a INTEGER, b VARCHAR(10))",
                  R"({"BlobBlockSize": 512, "UserMajorVersion": 1, "NoPrimaryKey": true,
                      "Fields": [{"FieldName": "a", "FieldType": 6},
                                 {"FieldName": "b", "FieldType": 1, "DeclaredSize": 10}]})");
}

TEST_F(CreateTableStatementTest, RestructuredTablesPassTheDeepCheck) {
  Execute("CREATE TABLE Stated (ID AUTOINC, Name CHAR(10), Qty INTEGER, Notes MEMO, PRIMARY KEY (ID))");
  // The third row has an empty Notes cell, so the rebuilds below also have to carry a memo without
  // a value.
  Write("in.csv", "ID,Name,Qty,Notes\n1,Anna,3,first\n2,Boris,5,second\n3,Vera,3,\n");
  const TRun imported = Run("import '" + Db() + "' Stated '" + Path("in.csv") + "'");
  ASSERT_EQ(imported.ExitCode, 0) << imported.All();
  // The order matters, as each statement works on what the ones before left. Name becomes FullName
  // before the new key uses it, the old primary key goes before another is added, and ByQty is
  // dropped before its column Qty.
  for (const char* text : {"ALTER TABLE Stated ADD Code CHAR(4) AT 1, REDEFINE Name FullName CHAR(30) NOBACKUP",
                           "CREATE INDEX ByQty ON Stated (Qty)", "ALTER TABLE Stated DROP PRIMARY KEY",
                           "ALTER TABLE Stated ADD PRIMARY KEY (FullName) TEXT INDEX (Notes)",
                           "DROP INDEX Stated.ByQty", "ALTER TABLE Stated DROP Qty"}) {
    SCOPED_TRACE(text);
    Execute(text);
    // The check does not stop the loop, so one failing step still shows how the later ones fare.
    const TRun verified = Run("verify --deep '" + Db() + "' Stated");
    EXPECT_EQ(verified.ExitCode, 0) << verified.All();
  }
  const TRun exported = Run("export '" + Db() + "' Stated");
  // Code comes first because of AT 1 and is empty in the rows that existed before it. Qty is gone,
  // while ID, the names and the memos have kept their values.
  EXPECT_EQ(exported.Out, "Code,ID,FullName,Notes\r\n,1,Anna,first\r\n,2,Boris,second\r\n,3,Vera,\r\n");
}

}  // namespace
}  // namespace korvel::tools::testing
