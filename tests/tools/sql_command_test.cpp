// korvel sql: statements from an option, a file or standard input, results as a table, CSV
// or JSON lines, parameters, and the engine's message for a failing statement.

#include "tools/tool_test.h"

namespace korvel::tools::testing {
namespace {

class SqlCommandTest : public TToolTest {
protected:
  void SetUp() override {
    TToolTest::SetUp();
    Write("PEOPLE.json", TableJson);
    ASSERT_EQ(Run("create --table PEOPLE '" + Db() + "' '" + Path("PEOPLE.json") + "'").ExitCode, 0);
    Write("in.csv", "ID,Name\n1,Сидоров\n2,Андреев\n3,Ян\n");
    ASSERT_EQ(Run("import '" + Db() + "' PEOPLE '" + Path("in.csv") + "'").ExitCode, 0);
  }
};

TEST_F(SqlCommandTest, PrintsAnAlignedTableWithTheCountOnStandardError) {
  TRun run = Run("sql '" + Db() + "' -e \"SELECT Name, ID FROM People WHERE ID > 1 ORDER BY Name\"");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "Name     ID\n-------  --\nАндреев  2\nЯн       3\n");
  EXPECT_EQ(run.Err.rfind("2 rows, ", 0), 0u) << run.Err;
}

TEST_F(SqlCommandTest, CsvJsonAndParameters) {
  TRun csv = Run("sql --csv '" + Db() + "' -e \"SELECT Name FROM People WHERE ID = ?\" --param id=1");
  ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
  EXPECT_EQ(csv.Out, "Name\r\nСидоров\r\n");
  TRun json = Run("sql --json '" + Db() + "' -e \"SELECT COUNT(*) FROM People WHERE Name = ?\" --param n=Ян");
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  EXPECT_EQ(json.Out, "{\"Count Of *\":1}\n");
}

TEST_F(SqlCommandTest, EveryStatementOfAFileShowsItsResult) {
  Write("script.sql", "SELECT COUNT(*) FROM People;\nSELECT MAX(ID) FROM People;\n");
  TRun run = Run("sql --csv '" + Db() + "' '" + Path("script.sql") + "'");
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, "Count Of *\r\n3\r\nMax Of ID\r\n3\r\n");
}

TEST_F(SqlCommandTest, AScriptStopsAtTheFirstFailure) {
  Write("script.sql", "SELECT ID FROM People WHERE ID = 1; SELECT Nope FROM People; SELECT ID FROM People");
  TRun run = Run("sql --csv '" + Db() + "' '" + Path("script.sql") + "'");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "ID\r\n1\r\n");
  EXPECT_NE(run.Err.find("KORVEL Engine Error # 11949 SQL error - Invalid column name 'Nope' or table correlation "
                         "name '' specified in source columns"),
            std::string::npos)
      << run.Err;
  TRun missing = Run("sql '" + Db() + "' -e \"SELECT * FROM Nowhere\"");
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Err.find("Table 'Nowhere' does not exist"), std::string::npos) << missing.Err;
}


// A script of definitions and changes builds a small catalog from nothing: its tables open,
// pass the deep check and hold what the script put in.
TEST_F(SqlCommandTest, AScriptOfDefinitionsAndChangesBuildsACatalog) {
  Write("catalog.sql",
        "CREATE TABLE TipPredmeta (NumTipPredm AUTOINC, NameTipPredm CHAR(30) NOT NULL, PRIMARY KEY (NumTipPredm));\n"
        "CREATE TABLE Predmety (NumPredm AUTOINC, NumTipPredm INTEGER NOT NULL, NamePredm CHAR(40) NOT NULL,\n"
        "  Kod CHAR(10), Vydan BOOLEAN DEFAULT 'FALSE', Opisanie MEMO, PRIMARY KEY (NumPredm));\n"
        "CREATE INDEX NamePredm_Index ON Predmety (NamePredm);\n"
        "CREATE TABLE Man (NumPredm INTEGER NOT NULL, NameMan CHAR(40), DateVydachi DATE, PRIMARY KEY (NumPredm));\n"
        "INSERT INTO TipPredmeta (NameTipPredm) VALUES ('Марки');\n"
        "INSERT INTO TipPredmeta (NameTipPredm) VALUES ('Монеты');\n"
        "INSERT INTO Predmety (NumTipPredm, NamePredm, Kod, Opisanie) VALUES (1, 'Чёрный пенни', 'M-1', 'первая марка');\n"
        "INSERT INTO Predmety (NumTipPredm, NamePredm, Kod) VALUES (1, 'Голубой Маврикий', 'M-2');\n"
        "INSERT INTO Predmety (NumTipPredm, NamePredm, Kod) VALUES (2, 'Рубль 1921', 'C-1');\n"
        "INSERT INTO Predmety (NumTipPredm, NamePredm, Kod) SELECT NumTipPredm, NamePredm || ' (копия)', Kod || 'k'\n"
        "  FROM Predmety WHERE NumTipPredm = 1;\n"
        "INSERT INTO Man VALUES (2, 'Иванов', '2026-12-01');\n"
        "UPDATE Predmety SET Vydan = TRUE FROM Predmety, Man WHERE Predmety.NumPredm = Man.NumPredm;\n"
        "DELETE FROM Predmety WHERE Kod = 'M-2k';\n"
        "ALTER TABLE Predmety ADD Cena MONEY;\n"
        "UPDATE Predmety SET Cena = 10.5 WHERE NumTipPredm = 2;\n");
  TRun build = Run("sql '" + Db() + "' '" + Path("catalog.sql") + "'");
  ASSERT_EQ(build.ExitCode, 0) << build.Err;
  for (const char* table : {"TipPredmeta", "Predmety", "Man"}) {
    TRun verify = Run("verify --deep '" + Db() + "' " + table);
    EXPECT_EQ(verify.ExitCode, 0) << table << ": " << verify.All();
  }
  TRun items = Run("sql --csv '" + Db() + "' -e \"SELECT NumPredm, NameTipPredm, NamePredm, Kod, Vydan, Cena, Opisanie "
                   "FROM Predmety JOIN TipPredmeta ON Predmety.NumTipPredm = TipPredmeta.NumTipPredm ORDER BY NumPredm\"");
  ASSERT_EQ(items.ExitCode, 0) << items.Err;
  EXPECT_EQ(items.Out,
            "NumPredm,NameTipPredm,NamePredm,Kod,Vydan,Cena,Opisanie\r\n"
            "1,Марки,Чёрный пенни,M-1,FALSE,,первая марка\r\n"
            "2,Марки,Голубой Маврикий,M-2,TRUE,,\r\n"
            "3,Монеты,Рубль 1921,C-1,FALSE,10.5,\r\n"
            "4,Марки,Чёрный пенни (копия),M-1k,FALSE,,\r\n");
}

}  // namespace
}  // namespace korvel::tools::testing
