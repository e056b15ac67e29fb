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

// PEOPLE keeps its text in windows-1251 (it has no locale); CLIENTS, German, in windows-1252.
class SqlCodePagesTest : public SqlCommandTest {
protected:
  void SetUp() override {
    SqlCommandTest::SetUp();
    // 'ö' has no byte in windows-1251: the definition itself is written in the new table's code page.
    TRun create = Run("sql '" + Db() + "' -e \"CREATE TABLE Clients (ID AUTOINC, Name CHAR(20), City CHAR(20) "
                      "DEFAULT 'Köln', PRIMARY KEY (ID) LANGUAGE 'German (Standard)')\"");
    ASSERT_EQ(create.ExitCode, 0) << create.Err;
    TRun insert = Run("sql '" + Db() + "' -e \"INSERT INTO Clients (Name) VALUES ('Müller'); "
                      "INSERT INTO Clients (Name, City) VALUES ('Weiß', 'Zürich'); "
                      "INSERT INTO People (Name) VALUES ('Жуков')\"");
    ASSERT_EQ(insert.ExitCode, 0) << insert.Err;
  }

  TRun Sql(const std::string& text, const std::string& more = "") {
    return Run("sql --csv '" + Db() + "' -e \"" + text + "\" " + more);
  }
  //! The statements run and print `out` (CSV).
  void ExpectRows(const std::string& text, const std::string& out, const std::string& more = "") {
    TRun run = Sql(text, more);
    EXPECT_EQ(run.ExitCode, 0) << text << "\n" << run.Err;
    EXPECT_EQ(run.Out, out) << text;
  }
};

TEST_F(SqlCodePagesTest, EachTablesTextRoundTripsInItsOwnCodePage) {
  ExpectRows("SELECT ID, Name, City FROM Clients WHERE Name = 'Müller' OR City = 'Zürich' ORDER BY ID",
             "ID,Name,City\r\n1,Müller,Köln\r\n2,Weiß,Zürich\r\n");
  ExpectRows("SELECT Name FROM People WHERE Name LIKE 'Жу%'", "Name\r\nЖуков\r\n");
  ExpectRows("SELECT ID FROM Clients WHERE Name = ?", "ID\r\n2\r\n", "--param n=Weiß");
  // A join shows each column in the code page of its table; ASCII means the same in both.
  ExpectRows("SELECT People.ID, People.Name, Clients.Name, City FROM People JOIN Clients ON People.ID = Clients.ID "
             "ORDER BY People.ID",
             "ID,Name_1,Name,City\r\n1,Сидоров,Müller,Köln\r\n2,Андреев,Weiß,Zürich\r\n");
}

// A table named with its directory, or in memory, is asked for its code page like the others.
TEST_F(SqlCodePagesTest, TablesOfAnotherDirectoryAndInMemoryUseTheirOwnCodePages) {
  std::filesystem::create_directory(Path("other"));
  TRun other = Run("sql '" + Path("other") + "' -e \"CREATE TABLE Fr (Name CHAR(10) LANGUAGE 'French (Standard)'); "
                   "INSERT INTO Fr VALUES ('été')\"");
  ASSERT_EQ(other.ExitCode, 0) << other.Err;
  ExpectRows("SELECT Name FROM \\\"" + Path("other") + "/Fr\\\" WHERE Name = 'été'", "Name\r\nété\r\n");
  ExpectRows("CREATE TABLE MEMORY M (N CHAR(10) LANGUAGE 'German (Standard)'); INSERT INTO MEMORY M VALUES ('groß'); "
             "SELECT N FROM MEMORY M WHERE N = 'groß'",
             "N\r\ngroß\r\n");
}

// What the shell writes, the other verbs read as the same text, and the other way round.
TEST_F(SqlCodePagesTest, TheOtherVerbsReadAndWriteTheSameText) {
  TRun dumped = Run("dump '" + Db() + "' Clients");
  ASSERT_EQ(dumped.ExitCode, 0) << dumped.Err;
  EXPECT_EQ(dumped.Out, "ID,Name,City\r\n1,Müller,Köln\r\n2,Weiß,Zürich\r\n");
  TRun exported = Run("export '" + Db() + "' People");
  ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
  EXPECT_NE(exported.Out.find("4,Жуков\r\n"), std::string::npos) << exported.Out;
  Write("more.csv", "ID,Name,City\n3,Groß,Genève\n");
  TRun imported = Run("import '" + Db() + "' Clients '" + Path("more.csv") + "'");
  ASSERT_EQ(imported.ExitCode, 0) << imported.All();
  ExpectRows("SELECT City FROM Clients WHERE Name = 'Groß'", "City\r\nGenève\r\n");
}

// A character is refused, naming the code page, rather than stored as another one; over
// tables of different code pages only characters that are one byte in all of them pass.
TEST_F(SqlCodePagesTest, ACharacterNoTableCanTakeAlikeIsRefusedAndNothingChanges) {
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"INSERT INTO Clients (Name) VALUES ('Жук')",
       "korvel: the SQL text cannot be written in windows-1252, the code page of table Clients: the character 'Ж' "
       "(U+0416) cannot be stored in windows-1252"},
      {"INSERT INTO People (Name) VALUES ('Müller')",
       "the character 'ü' (U+00FC) cannot be stored in windows-1251"},
      // 'Ж' is a byte of windows-1251 too, but there it is 'Æ': it would find Clients' 'Æ'.
      {"INSERT INTO People (Name) SELECT Name FROM Clients WHERE Name = 'Ж'",
       "korvel: the SQL text cannot be written for tables of different code pages (People: windows-1251, Clients: "
       "windows-1252): it may hold only characters that are the same byte in all of them, and 'Ж' is not"},
      {"SELECT Clients.Name FROM People JOIN Clients ON People.ID = Clients.ID WHERE Clients.Name = 'Müller'",
       "and 'ü' is not"},
      {"SELECT Name FROM People UNION SELECT Name FROM Clients",
       "korvel: column Name holds texts of tables of the code pages windows-1251 and windows-1252"},
  };
  for (const auto& c : cases) {
    TRun run = Sql(c.Text);
    EXPECT_EQ(run.ExitCode, 1) << c.Text;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << c.Text << "\n" << run.Err;
  }
  ExpectRows("SELECT COUNT(*) FROM People; SELECT COUNT(*) FROM Clients", "Count Of *\r\n4\r\nCount Of *\r\n2\r\n");
  // Values that read alike in both code pages still make a union.
  ExpectRows("SELECT ID FROM People WHERE ID < 3 UNION SELECT ID FROM Clients WHERE ID = 2 ORDER BY 1",
             "ID\r\n1\r\n2\r\n");
}

}  // namespace
}  // namespace korvel::tools::testing
