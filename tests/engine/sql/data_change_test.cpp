// INSERT, UPDATE and DELETE against small tables: values and their types, joins, portions
// and what a failure half-way keeps, transactions, and a process killed mid-statement.

#include "query_fixture.h"

#include <sys/wait.h>
#include <unistd.h>


#include "engine/sql/data_change.h"
#include "engine/storage/file_list.h"

namespace korvel::sql::testing {
namespace {

class DataChangeTest : public QueryTest {
protected:
  void SetUp() override {
    QueryTest::SetUp();
    using namespace storage;
    CreateTable("Items", {{"ID", fldInteger, 0, fldstAutoInc}, {"Name", fldString, 20}, {"Cat", fldInteger},
                          {"Qty", fldSmallInt}, {"Man", fldInteger}},
                {{"", {"ID"}, true}, {"ByName", {"Name"}}, {"ByMan", {"Man"}}});
    Insert("Items", {{"pen", "1", "2", "1"}, {"ink", "1", "3", "NULL"}, {"cup", "2", "5", "2"},
                     {"jar", "2", "7", "2"}, {"box", "2", "NULL", "1"}, {"lid", "3", "5", "3"}});
    CreateTable("Man", {{"ManId", fldInteger}, {"NameMan", fldString, 20}}, {{"", {"ManId"}, true}});
    Insert("Man", {{"1", "ann"}, {"2", "bob"}, {"4", "dan"}});
  }

  //! Runs the text; its RowsAffected.
  std::int32_t Change(const std::string& text) {
    Run(text);
    return Statement->RowsAffected;
  }
};

TEST_F(DataChangeTest, InsertValuesAddsOneRow) {
  EXPECT_EQ(Change("INSERT INTO Items VALUES (0, 'mug', 4, 9, 2)"), 1);
  EXPECT_EQ(Run("SELECT ID, Name, Cat, Qty, Man FROM Items WHERE Name = 'mug'"), (TRows{{"7", "mug", "4", "9", "2"}}));
  EXPECT_EQ(Change("INSERT INTO Items (Name, Qty) VALUES ('cap', 1 + 2)"), 1);
  EXPECT_EQ(Run("SELECT ID, Cat, Qty FROM Items WHERE Name = 'cap'"), (TRows{{"8", "NULL", "3"}}));
  EXPECT_EQ(Change("INSERT INTO Items (ID, Name) VALUES (100, 'own') NOAUTOINC"), 1);
  EXPECT_EQ(Change("INSERT INTO Items (Name) VALUES ('next')"), 1);
  EXPECT_EQ(Run("SELECT ID FROM Items WHERE Name = 'own' OR Name = 'next'"), (TRows{{"100"}, {"101"}}));
}

TEST_F(DataChangeTest, PreparationRefusesBadTargetsAndValues) {
  using storage::fldDate;
  CreateTable("Days", {{"N", storage::fldInteger}, {"D", fldDate}});
  struct TCase {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"INSERT INTO Items (Name, Cat) VALUES ('x')", "The number of values must match the number of table columns"},
      {"INSERT INTO Items VALUES (1, 'x')", "The number of values must match the number of table columns"},
      {"INSERT INTO Items (Nope) VALUES (1)",
       "Invalid column name 'Nope' or table correlation name '' specified in table columns"},
      {"INSERT INTO Days (D) VALUES ('2003-13-01')",
       "Date, time, or timestamp expression expected, instead found ''2003-13-01'' in update values"},
      {"INSERT INTO Days (N) VALUES ('abc')", "Type mismatch between column 'N' and constant ''abc'' in update values"},
      {"UPDATE Days SET N = 'abc'", "Type mismatch between column 'N' and constant ''abc'' in update values"},
  };
  for (const TCase& c : cases) {
    TEngineErrorCode code = 0;
    EXPECT_EQ(ErrorOf(c.Text, &code), c.Message) << c.Text;
    EXPECT_EQ(code, KORVEL_SQLPARSE) << c.Text;
  }
  EXPECT_EQ(Change("INSERT INTO Days (N, D) VALUES (1, '2003-06-01')"), 1);
  EXPECT_EQ(Run("SELECT N FROM Days WHERE D = '2003-06-01'"), (TRows{{"1"}}));
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items"), (TRows{{"6"}}));
}

TEST_F(DataChangeTest, UpdateSeesTheValuesWrittenBeforeInTheRow) {
  EXPECT_EQ(Change("UPDATE Items SET Cat = Qty, Qty = Cat WHERE Qty IS NOT NULL"), 5);
  EXPECT_EQ(Run("SELECT Name, Cat, Qty FROM Items"),
            (TRows{{"pen", "2", "2"}, {"ink", "3", "3"}, {"cup", "5", "5"}, {"jar", "7", "7"}, {"box", "2", "NULL"},
                   {"lid", "5", "5"}}));
  EXPECT_EQ(Change("UPDATE Items SET Name = Name || '!', Qty = NULL WHERE Cat = 5"), 2);
  EXPECT_EQ(Run("SELECT Name, Qty FROM Items WHERE Cat = 5"), (TRows{{"cup!", "NULL"}, {"lid!", "NULL"}}));
  EXPECT_EQ(Change("UPDATE Items SET Qty = 1 WHERE 1 = 0"), 0);
}

TEST_F(DataChangeTest, UpdateThroughAJoinCountsEachRecordOnce) {
  EXPECT_EQ(Change("UPDATE Items SET Qty = 0 FROM Items, Man WHERE Items.Man = Man.ManId AND NameMan = 'bob'"), 2);
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Qty = 0"), (TRows{{"cup"}, {"jar"}}));
  // Several Items rows per Man row: each Man record changes once however many rows reach it.
  // (It is written each time, so a value computed from the record grows with every row.)
  EXPECT_EQ(Change("UPDATE Man SET NameMan = NameMan || 'x' FROM Man, Items WHERE Man.ManId = Items.Man"), 2);
  EXPECT_EQ(Run("SELECT NameMan FROM Man"), (TRows{{"annxx"}, {"bobxx"}, {"dan"}}));
  EXPECT_EQ(Change("UPDATE Items I SET Cat = 9 FROM Items I INNER JOIN Man M ON I.Man = M.ManId WHERE M.ManId = 1"), 2);
  EXPECT_EQ(Run("SELECT Name FROM Items WHERE Cat = 9"), (TRows{{"pen"}, {"box"}}));
}

// Man is indexed: its condition narrows the walk through a filter of the cursor, whose view a
// changed record may leave. Neighbouring records and the table's last one each change once.
TEST_F(DataChangeTest, RowsMovedOutOfTheIndexedConditionChangeOnce) {
  EXPECT_EQ(Change("UPDATE Items SET Man = Man + 1 WHERE Man = 2"), 2);
  EXPECT_EQ(Run("SELECT Name, Man FROM Items WHERE Man >= 2"), (TRows{{"cup", "3"}, {"jar", "3"}, {"lid", "3"}}));
  // Rows that stay inside it are not met again either.
  EXPECT_EQ(Change("UPDATE Items SET Man = Man + 10 WHERE Man >= 3"), 3);
  EXPECT_EQ(Run("SELECT Name, Man FROM Items WHERE Man >= 2"), (TRows{{"cup", "13"}, {"jar", "13"}, {"lid", "13"}}));
  EXPECT_EQ(Change("DELETE FROM Items WHERE Man > 10"), 3);
  EXPECT_EQ(Run("SELECT Name FROM Items"), (TRows{{"pen"}, {"ink"}, {"box"}}));
  EXPECT_EQ(Change("UPDATE Items SET Man = NULL WHERE Man = 1"), 2);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items WHERE Man IS NULL"), (TRows{{"3"}}));
}

// Through a join a record is met once per joined row; a condition on a field the UPDATE sets
// does not let the first write end the record's rows.
TEST_F(DataChangeTest, UpdateThroughAJoinWritesARecordOncePerJoinedRowThoughItsConditionChanges) {
  CreateTable("Tags", {{"Man", storage::fldInteger}, {"Tag", storage::fldString, 10}});
  Insert("Tags", {{"2", "a"}, {"2", "b"}, {"2", "c"}, {"3", "d"}});
  EXPECT_EQ(Change("UPDATE Items SET Qty = Qty + 1 FROM Items, Tags WHERE Items.Man = Tags.Man AND Items.Qty < 6"), 2);
  EXPECT_EQ(Run("SELECT Name, Qty FROM Items WHERE Man >= 2"), (TRows{{"cup", "8"}, {"jar", "7"}, {"lid", "6"}}));
}

TEST_F(DataChangeTest, DeleteThroughAJoinDeletesEachRowOnce) {
  CreateTable("Tags", {{"Man", storage::fldInteger}, {"Tag", storage::fldString, 10}});
  Insert("Tags", {{"2", "a"}, {"2", "b"}, {"2", "c"}, {"3", "d"}});
  EXPECT_EQ(Change("DELETE FROM Items, Tags WHERE Items.Man = Tags.Man"), 3);
  EXPECT_EQ(Run("SELECT Name FROM Items"), (TRows{{"pen"}, {"ink"}, {"box"}}));
  EXPECT_EQ(Change("DELETE FROM Items WHERE Man IS NULL"), 1);
  EXPECT_EQ(Change("DELETE FROM Items"), 2);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items"), (TRows{{"0"}}));
  EXPECT_EQ(Change("DELETE FROM Items"), 0);
}

TEST_F(DataChangeTest, InsertSelectCopiesRowsWithOrWithoutTheirAutoIncrementValues) {
  CreateTable("Copy", {{"ID", storage::fldInteger, 0, storage::fldstAutoInc}, {"Name", storage::fldString, 20},
                       {"Note", storage::fldBlob, 0, storage::fldstMemo}});
  EXPECT_EQ(Change("INSERT INTO Copy SELECT ID, Name, Name || ' note' FROM Items WHERE Cat = 2 NOAUTOINC"), 3);
  EXPECT_EQ(Run("SELECT ID, Name, Note FROM Copy"),
            (TRows{{"3", "cup", "cup note"}, {"4", "jar", "jar note"}, {"5", "box", "box note"}}));
  EXPECT_EQ(Change("INSERT INTO Copy (Name) SELECT NameMan FROM Man"), 3);
  EXPECT_EQ(Run("SELECT ID, Name FROM Copy WHERE ID > 5"), (TRows{{"6", "ann"}, {"7", "bob"}, {"8", "dan"}}));
  // The SELECT runs whole before the first row goes in: a table copied into itself doubles.
  EXPECT_EQ(Change("INSERT INTO Copy (Name) SELECT Name FROM Copy"), 6);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Copy"), (TRows{{"12"}}));
  EXPECT_EQ(ErrorOf("INSERT INTO Copy (Name) SELECT Name, Cat FROM Items"),
            "The number of values must match the number of table columns");
}

// A SELECT that reads no table being filled feeds the INSERT row by row, without a result
// table: memos, joins, expressions and TOP as the stored result would give them.
TEST_F(DataChangeTest, InsertSelectFromOtherTablesPutsTheRowsInAsTheyAreMade) {
  CreateTable("Copy", {{"ID", storage::fldInteger, 0, storage::fldstAutoInc}, {"Name", storage::fldString, 20},
                       {"Note", storage::fldBlob, 0, storage::fldstMemo}});
  CreateTable("Again", {{"ID", storage::fldInteger}, {"Name", storage::fldString, 20},
                        {"Note", storage::fldBlob, 0, storage::fldstMemo}});
  auto feeds = [this] { return Statement->MasterQuery->InsertQuery->FeedsInsert; };
  EXPECT_EQ(Change("INSERT INTO Copy (Name, Note) SELECT Name, NameMan || ' has it' FROM Items I JOIN Man M "
                   "ON I.Man = M.ManId WHERE Qty >= 2"),
            3);
  EXPECT_TRUE(feeds());
  EXPECT_EQ(Run("SELECT ID, Name, Note FROM Copy"),
            (TRows{{"1", "pen", "ann has it"}, {"2", "cup", "bob has it"}, {"3", "jar", "bob has it"}}));
  EXPECT_EQ(Change("INSERT INTO Again SELECT * FROM Copy"), 3);
  EXPECT_TRUE(feeds());
  EXPECT_EQ(Run("SELECT ID, Name, Note FROM Again"), Run("SELECT ID, Name, Note FROM Copy"));
  EXPECT_EQ(Change("INSERT INTO Again (ID, Name) SELECT ID + 10, Name FROM Items TOP 2"), 2);
  EXPECT_EQ(Run("SELECT ID, Name FROM Again WHERE ID > 10"), (TRows{{"11", "pen"}, {"12", "ink"}}));
  // Read whole first where the rows go into a table the SELECT reads, or are ordered.
  EXPECT_EQ(Change("INSERT INTO Again (ID, Name) SELECT ID + 100, Name FROM Again"), 5);
  EXPECT_FALSE(feeds());
  EXPECT_EQ(Change("INSERT INTO Copy (Name) SELECT Name FROM Items ORDER BY Name DESC"), 6);
  EXPECT_FALSE(feeds());
  EXPECT_EQ(Run("SELECT ID, Name FROM Copy WHERE ID > 3"),
            (TRows{{"4", "pen"}, {"5", "lid"}, {"6", "jar"}, {"7", "ink"}, {"8", "cup"}, {"9", "box"}}));
}

// Values that are plain columns of the target column's type are copied field by field; the
// rows are those the stored result and the values' evaluation give (the UNION ALL part that
// adds no row makes the SELECT keep its result whole first).
TEST_F(DataChangeTest, AnInsertCopyingColumnsOfTheirOwnTypesStoresWhatTheResultRowWould) {
  const std::string columns =
      "c CHAR(20), s SMALLINT, w WORD, i INTEGER, l LARGEINT, d DECIMAL(10,2), f FLOAT, m MONEY, dt DATE, "
      "tm TIME, ts TIMESTAMP, b BOOLEAN";
  Run("CREATE TABLE Every (ai AUTOINC, " + columns + ")");
  Run("CREATE TABLE Fed (ai INTEGER, c CHAR(20) CHARCASE UPPER, " + columns.substr(columns.find(',') + 2) + ")");
  Run("CREATE TABLE Kept (ai INTEGER, c CHAR(20) CHARCASE UPPER, " + columns.substr(columns.find(',') + 2) + ")");
  Run("INSERT INTO Every (c, s, w, i, l, d, f, m, dt, tm, ts, b) VALUES ('Mixed case', -3, 65000, -100000, "
      "9000000000, 12.34, 1.5, 2.25, '2003-06-01', '10:20:30', '2003-06-01 10:20:30', TRUE)");
  Run("INSERT INTO Every (c) VALUES ('only')");
  Run("INSERT INTO Every (s, b) VALUES (0, FALSE)");
  const std::string all = "ai, c, s, w, i, l, d, f, m, dt, tm, ts, b";
  EXPECT_EQ(Change("INSERT INTO Fed SELECT " + all + " FROM Every"), 3);
  EXPECT_TRUE(Statement->MasterQuery->InsertQuery->FeedsInsert);
  EXPECT_EQ(Change("INSERT INTO Kept SELECT " + all + " FROM Every UNION ALL SELECT " + all +
                   " FROM Every WHERE 1 = 0"),
            3);
  EXPECT_FALSE(Statement->MasterQuery->InsertQuery->FeedsInsert);
  const TRows fed = Run("SELECT " + all + " FROM Fed");
  EXPECT_EQ(fed, Run("SELECT " + all + " FROM Kept"));
  ASSERT_EQ(fed.size(), 3u);
  EXPECT_EQ(fed[0][0], "1");
  EXPECT_EQ(fed[0][1], "MIXED CASE");
  EXPECT_EQ(fed[1][2], "NULL");
}

// Text keeps its characters between tables of different code pages: "\x88" is the euro sign
// in windows-1251 (Russian), "\x80" in windows-1252 (English), whose "\xC6" is not the
// Russian "\xC6" (Zhe) but another letter.
TEST_F(DataChangeTest, InsertSelectBetweenCodePagesKeepsTheCharactersOrRefusesThem) {
  using namespace storage;
  constexpr std::uint16_t russian = 1049, english = 1033;
  CreateTable("Ru", {{"N", fldInteger}, {"Name", fldString, 20}, {"Note", fldBlob, 0, fldstMemo}}, {}, russian);
  Insert("Ru", {{"1", "\x88" "5 \xAB" "ok\xBB", "\x88" "1"}, {"2", "\xC6" "uk", "x"}});
  CreateTable("En", {{"N", fldInteger}, {"Name", fldString, 20}, {"Note", fldBlob, 0, fldstMemo}}, {}, english);
  const std::string euro = "\x80" "5 \xAB" "ok\xBB";
  struct TCase {
    const char* Text;
    TRows Stored;
  } cases[] = {
      // Columns copied as they are stored, built into a row, through a result made first.
      {"INSERT INTO En SELECT N, Name, Note FROM Ru WHERE N = 1", {{"1", euro, "\x80" "1"}}},
      {"INSERT INTO En SELECT N, Name || '!', Note || '!' FROM Ru WHERE N = 1", {{"1", euro + "!", "\x80" "1!"}}},
      {"INSERT INTO En SELECT N, Name, Note FROM Ru WHERE N = 1 ORDER BY Name", {{"1", euro, "\x80" "1"}}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Change(c.Text), 1) << c.Text;
    EXPECT_EQ(Run("SELECT N, Name, Note FROM En"), c.Stored) << c.Text;
    Run("DELETE FROM En");
  }
  // Zhe has no byte in windows-1252: refused, whichever way the row is built, and nothing of
  // the statement stays.
  for (const char* text :
       {"INSERT INTO En SELECT N, Name, Note FROM Ru", "INSERT INTO En (N, Name) SELECT N, Name || '' FROM Ru",
        "INSERT INTO En SELECT N, Name, Note FROM Ru ORDER BY N"}) {
    TEngineErrorCode code = 0;
    EXPECT_EQ(ErrorOf(text, &code),
              "The character 'U+0416' of the value for column Name cannot be stored in the code page windows-1252 of "
              "table En in INSERT statement")
        << text;
    EXPECT_EQ(code, KORVEL_SQLPARSE) << text;
    EXPECT_EQ(Run("SELECT COUNT(*) FROM En"), (TRows{{"0"}})) << text;
  }
  EXPECT_EQ(ErrorOf("INSERT INTO En (N, Note) SELECT N, Name FROM Ru WHERE N = 2"),
            "The character 'U+0416' of the value for column Note cannot be stored in the code page windows-1252 of "
            "table En in INSERT statement");
  // An UPDATE setting a column from a joined table of another code page.
  Insert("En", {{"1", "a", "NULL"}, {"2", "b", "NULL"}});
  EXPECT_EQ(Change("UPDATE En SET Name = Ru.Name FROM En, Ru WHERE En.N = Ru.N AND Ru.N = 1"), 1);
  EXPECT_EQ(ErrorOf("UPDATE En SET Name = Ru.Name FROM En, Ru WHERE En.N = Ru.N"),
            "The character 'U+0416' of the value for column Name cannot be stored in the code page windows-1252 of "
            "table En in UPDATE statement");
  EXPECT_EQ(Run("SELECT Name FROM En"), (TRows{{euro}, {"b"}}));
  // Into a table of the source's own code page the bytes stay as they are.
  CreateTable("Ru2", {{"N", fldInteger}, {"Name", fldString, 20}}, {}, russian);
  EXPECT_EQ(Change("INSERT INTO Ru2 SELECT N, Name FROM Ru"), 2);
  EXPECT_EQ(Run("SELECT Name FROM Ru2"), (TRows{{"\x88" "5 \xAB" "ok\xBB"}, {"\xC6" "uk"}}));
}

TEST_F(DataChangeTest, ARowThatBreaksARuleStopsTheStatementWithTheEngineError) {
  CreateTable("Keys", {{"K", storage::fldInteger, 0, storage::fldstNone, true}, {"V", storage::fldInteger}},
              {{"", {"K"}, true}});
  Insert("Keys", {{"1", "1"}, {"2", "2"}});
  try {
    Run("INSERT INTO Keys VALUES (2, 5)");
    FAIL() << "a duplicate key went in";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
    EXPECT_EQ(error.ErrorTableName(), "Keys");
  }
  try {
    Run("INSERT INTO Keys (V) VALUES (5)");
    FAIL() << "a required field stayed empty";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_REQDERR);
    EXPECT_EQ(error.ErrorFieldName(), "K");
  }
  EXPECT_EQ(Run("SELECT K, V FROM Keys"), (TRows{{"1", "1"}, {"2", "2"}}));
}

TEST_F(DataChangeTest, TheCallersTransactionHoldsTheChangeUntilRolledBack) {
  Run("START TRANSACTION; DELETE FROM Items; INSERT INTO Man VALUES (7, 'eve'); ROLLBACK");
  EXPECT_EQ(Statement->RowsAffected, 0);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items"), (TRows{{"6"}}));
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Man"), (TRows{{"3"}}));
  Run("START TRANSACTION; DELETE FROM Items WHERE Cat = 2; COMMIT");
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Items"), (TRows{{"3"}}));
}

TEST_F(DataChangeTest, TheDefinitionStatementsRunInAScriptWithTheChanges) {
  Run("CREATE TABLE Shelf (No INTEGER, Title CHAR(20), PRIMARY KEY (No)); "
      "INSERT INTO Shelf VALUES (1, 'one'); INSERT INTO Shelf VALUES (2, 'two'); "
      "CREATE INDEX ByTitle ON Shelf (Title); UPDATE Shelf SET Title = 'zwei' WHERE No = 2");
  EXPECT_EQ(Statement->RowsAffected, 3);
  EXPECT_EQ(Run("SELECT Title FROM Shelf ORDER BY Title"), (TRows{{"one"}, {"zwei"}}));
  Run("DROP TABLE Shelf");
  EXPECT_FALSE(Directory->TableExists("Shelf", false));
}

// A table of `rows` rows K = 1..rows with a unique V = K, and a last record K = 0 whose V is
// what the last changed row will want.
class PortionTest : public DataChangeTest {
protected:
  void Fill(int rows) {
    CreateTable("Big", {{"K", storage::fldInteger}, {"V", storage::fldInteger}}, {{"ByV", {"V"}, true}});
    TRows values;
    for (int k = 1; k <= rows; ++k) values.push_back({std::to_string(k), std::to_string(k)});
    values.push_back({"0", std::to_string(rows + 10000)});
    Insert("Big", values);
  }
  std::string Count(const std::string& where) { return Run("SELECT COUNT(*) FROM Big WHERE " + where).at(0).at(0); }

  //! A child process running the portioned UPDATE of Big over the catalog in `dir`;
  //! `beforeRun` sets the statement up and gets the pipe end on which it tells the parent to
  //! go on. Returns once the child has told.
  static pid_t StartUpdate(const std::string& dir, void (*beforeRun)(TQueryStatement&, int ready)) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      storage::DestroyFileList();
      try {
        storage::TDataSession session;
        storage::TDataDirectory& directory = session.OpenDirectory("DB", dir);
        TQueryStatement statement(&directory);
        statement.Prepare("UPDATE Big SET V = V + 100000 WHERE K > 0 COMMIT INTERVAL 500");
        beforeRun(statement, ready[1]);
        statement.Execute();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char signal = 0;
    EXPECT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);
    return child;
  }
  static void Kill(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  static bool PassesDeepCheck(const std::string& dir) {
    const std::string command = std::string(KORVEL_TOOL_PATH) + " verify --deep '" + dir + "' Big > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(PortionTest, AFailureInTheLastPortionKeepsTheEarlierPortions) {
  Fill(10000);
  // The 10000th row changed wants the V of the last record: a key violation.
  try {
    Run("UPDATE Big SET V = V + 10000 WHERE K > 0");
    FAIL() << "the key violation went unnoticed";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
  }
  const std::int32_t every = Statement->MasterQuery->CommitEvery;
  ASSERT_GT(every, 1);
  ASSERT_LT(every, 9999);
  const std::int32_t kept = 9999 / every * every;
  EXPECT_EQ(Statement->RowsAffected, kept);
  EXPECT_EQ(Count("V > 10000 AND K > 0"), std::to_string(kept));
  EXPECT_EQ(Count("V = K"), std::to_string(10000 - kept));
  EXPECT_FALSE(Directory->InTransaction);
}

// With buffers for all rows a portion ends at 1024 runs of neighbouring records changed: each
// keeps its record lock until the commit. Neighbours make one run.
TEST_F(PortionTest, WithLargeBuffersAPortionEndsAtAThousandScatteredRecords) {
  Session->Settings.MaxRecordBufferBytes = 128u << 20;
  Session->Settings.MaxRecordBufferCount = 128u << 20;
  CreateTable("Big", {{"K", storage::fldInteger}, {"V", storage::fldInteger}}, {{"ByV", {"V"}, true}});
  TRows rows;
  for (int k = 1; k <= 3000; ++k) {
    rows.push_back({std::to_string(k), std::to_string(k)});
    rows.push_back({std::to_string(-k), std::to_string(-k)});
  }
  rows.push_back({"0", "13000"});
  Insert("Big", rows);
  // Every other record changes; the 3000th collides with the last record's V.
  EXPECT_THROW(Run("UPDATE Big SET V = V + 10000 WHERE K > 0"), EKORVELEngineError);
  EXPECT_EQ(Statement->MasterQuery->CommitEvery, 65536);
  EXPECT_EQ(Statement->RowsAffected, 2048);
  EXPECT_EQ(Count("V > 10000 AND K > 0"), "2048");
  EXPECT_EQ(Count("V = K"), "3952");
  EXPECT_FALSE(Directory->InTransaction);
  // Neighbours: 3000 records in a row are one run, so one portion, rolled back whole.
  Run("DROP TABLE Big");
  Fill(3000);
  EXPECT_THROW(Run("UPDATE Big SET V = V + 10000 WHERE K > 0"), EKORVELEngineError);
  EXPECT_EQ(Statement->RowsAffected, 0);
  EXPECT_EQ(Count("V = K"), "3000");
}

TEST_F(PortionTest, CommitIntervalSetsThePortion) {
  Fill(2500);
  EXPECT_THROW(Run("UPDATE Big SET V = V + 10000 WHERE K > 0 COMMIT INTERVAL 1000"), EKORVELEngineError);
  EXPECT_EQ(Statement->RowsAffected, 2000);
  EXPECT_EQ(Count("V > 10000 AND K > 0"), "2000");
  // Again the last row collides. Inside the caller's transaction nothing of it is committed:
  // the rollback undoes all.
  EXPECT_THROW(Run("START TRANSACTION; UPDATE Big SET V = V + 10000 WHERE K > 0"), EKORVELEngineError);
  EXPECT_TRUE(Directory->InTransaction);
  Run("ROLLBACK");
  EXPECT_EQ(Count("V > 10000 AND K > 0"), "2000");
  // COMMIT INTERVAL 0: one portion.
  EXPECT_THROW(Run("UPDATE Big SET V = V + 10000 WHERE K > 0 COMMIT INTERVAL 0"), EKORVELEngineError);
  EXPECT_EQ(Statement->RowsAffected, 0);
  EXPECT_EQ(Count("V > 20000 AND K > 0"), "0");
  EXPECT_EQ(Count("V > 10000 AND K > 0"), "2000");
}

TEST_F(PortionTest, DeleteAndInsertSelectCommitInPortionsToo) {
  Fill(3000);
  EXPECT_EQ(Change("DELETE FROM Big WHERE K > 1000 COMMIT INTERVAL 300"), 2000);
  EXPECT_EQ(Statement->MasterQuery->CommitEvery, 300);
  EXPECT_EQ(Count("K >= 0"), "1001");
  CreateTable("Copy", {{"K", storage::fldInteger}, {"V", storage::fldInteger}}, {{"ByV", {"V"}, true}});
  // The last row copied repeats the V of the first.
  EXPECT_THROW(Run("INSERT INTO Copy SELECT K, V FROM Big UNION ALL SELECT K, V FROM Big WHERE K = 1 "
                   "COMMIT INTERVAL 250"),
               EKORVELEngineError);
  EXPECT_EQ(Statement->RowsAffected, 1000);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Copy"), (TRows{{"1000"}}));
}

TEST_F(PortionTest, AnInsertFedRowByRowKeepsTheWholePortionsBeforeAFailure) {
  Fill(3000);
  CreateTable("Copy", {{"K", storage::fldInteger}, {"V", storage::fldInteger}}, {{"ByV", {"V"}, true}});
  Insert("Copy", {{"-1", "1201"}});
  EXPECT_THROW(Run("INSERT INTO Copy SELECT K, V FROM Big COMMIT INTERVAL 250"), EKORVELEngineError);
  EXPECT_TRUE(Statement->MasterQuery->InsertQuery->FeedsInsert);
  EXPECT_EQ(Statement->RowsAffected, 1000);
  EXPECT_EQ(Run("SELECT COUNT(*), MAX(K) FROM Copy"), (TRows{{"1001", "1000"}}));
  EXPECT_FALSE(Directory->InTransaction);
  // Stopped by the progress callback: what went in stays, and is counted.
  Run("DELETE FROM Copy");
  TQueryStatement& statement = Prepare("INSERT INTO Copy SELECT K, V FROM Big");
  int calls = 0;
  statement.SetProgressCallback(&calls, [](void* owner, int percent, bool& abort) {
    if (percent < 100) abort = ++*static_cast<int*>(owner) == 3;
  });
  statement.Execute();
  EXPECT_GT(Statement->RowsAffected, 0);
  EXPECT_LT(Statement->RowsAffected, 3001);
  EXPECT_EQ(Run("SELECT COUNT(*) FROM Copy").at(0).at(0), std::to_string(Statement->RowsAffected));
}

TEST_F(PortionTest, AnAbortFromTheProgressCallbackKeepsTheRowsChangedSoFar) {
  Fill(1000);
  TQueryStatement& statement = Prepare("UPDATE Big SET V = V + 100000 WHERE K > 0");
  int calls = 0;
  statement.SetProgressCallback(&calls, [](void* owner, int percent, bool& abort) {
    if (percent < 100) abort = ++*static_cast<int*>(owner) == 2;
  });
  statement.Execute();
  EXPECT_EQ(calls, 2);
  EXPECT_GT(Statement->RowsAffected, 0);
  EXPECT_LT(Statement->RowsAffected, 1000);
  const std::int32_t changed = Statement->RowsAffected;
  EXPECT_FALSE(Directory->InTransaction);
  EXPECT_EQ(Count("V > 100000"), std::to_string(changed));
}

// A portion once committed is another program's to edit again: only the current portion's
// records stay locked while the statement goes on.
TEST_F(PortionTest, TheRecordsOfACommittedPortionAreFreeWhileTheStatementGoesOn) {
  Fill(3000);
  struct TProbe {
    TQueryStatement* Statement = nullptr;
    std::string Dir;
    int Calls = 0;
    std::int32_t Committed = 0;
    TEngineErrorCode Earlier = 0xFFFF, Current = 0xFFFF;
  } probe;
  TQueryStatement& statement = Prepare("UPDATE Big SET V = V + 100000 WHERE K > 0 COMMIT INTERVAL 500");
  probe.Statement = &statement;
  probe.Dir = Dir;
  statement.SetProgressCallback(&probe, [](void* owner, int percent, bool&) {
    auto& p = *static_cast<TProbe*>(owner);
    if (percent < 50 || p.Calls++ > 0) return;
    p.Committed = p.Statement->MasterQuery->ResultCount;
    // Another program: a session of its own, with its own handles of the files.
    storage::TDataSession other;
    other.Settings.LockRetryCount = 0;
    other.Settings.LockWaitTime = 1;
    storage::TDataDirectory& directory = other.OpenDirectory("DB", p.Dir);
    {
      index::TDataCursor cursor(directory);
      cursor.SetTableName("Big");
      cursor.Open();
      std::vector<std::uint8_t> record(cursor.GetRecordSize());
      auto edit = [&](std::int32_t number) -> TEngineErrorCode {
        cursor.First();
        for (std::int32_t i = 0; i < number; ++i) cursor.GetNextRecord(record.data());
        try {
          const TEngineErrorCode code = cursor.GetCurrentRecord(record.data(), true);
          cursor.CancelRecordLock();
          return code;
        } catch (const EKORVELEngineError& error) {
          return error.ErrorCode();
        }
      };
      p.Earlier = edit(1);
      p.Current = edit(p.Committed + 1);
    }
    other.CloseDirectory(directory);
  });
  statement.Execute();
  EXPECT_EQ(Statement->RowsAffected, 3000);
  ASSERT_GT(probe.Committed, 0);
  ASSERT_LT(probe.Committed, 3000);
  EXPECT_EQ(probe.Earlier, 0);
  EXPECT_EQ(probe.Current, KORVEL_RECLOCKFAILED);
}

// A process killed half-way through a long UPDATE (between two rows, with a portion under way
// and its record locks held) leaves a table that opens, passes the deep check and holds whole
// portions: every committed one, nothing of the one cut off.
TEST_F(PortionTest, AKilledStatementLeavesWholePortions) {
  Fill(30000);
  Directory->Session().CloseDirectory(*Directory);
  Directory = nullptr;
  const std::string dir = Dir;
  static int round = 0;
  for (round = 0; round < 3; ++round) {
    const pid_t child = StartUpdate(dir, [](TQueryStatement& statement, int ready) {
      // The progress report comes between rows: there the parent is told to kill.
      static int calls = 0, pipe = 0;
      pipe = ready;
      statement.SetProgressCallback(nullptr, [](void*, int, bool&) {
        if (++calls != 2 + round) return;
        (void)!::write(pipe, "!", 1);
        for (;;) ::pause();
      });
    });
    Kill(child);
    EXPECT_TRUE(PassesDeepCheck(dir)) << "round " << round;
    Directory = &Session->OpenDirectory("DB", dir);
    const int changed = std::stoi(Count("V > K + " + std::to_string((round + 1) * 100000 - 1) + " AND K > 0"));
    EXPECT_EQ(changed % 500, 0) << "round " << round << ": " << changed;
    EXPECT_GT(changed, 0) << "round " << round;
    EXPECT_LT(changed, 30000) << "round " << round;
    // The next round starts again from the rows all changed.
    Run("UPDATE Big SET V = K + " + std::to_string((round + 1) * 100000) + " WHERE K > 0");
    Statement.reset();
    Session->CloseDirectory(*Directory);
    Directory = nullptr;
  }
  Directory = &Session->OpenDirectory("DB", dir);
}

// The same, killed at moments of the clock rather than between rows: the kill lands anywhere,
// in the middle of a portion's write-out too, and the journal the writer left is rolled back.
TEST_F(PortionTest, AStatementKilledAtAnyMomentLeavesWholePortions) {
  Fill(30000);
  Directory->Session().CloseDirectory(*Directory);
  Directory = nullptr;
  const std::string dir = Dir;
  std::int64_t base = 0;
  int cutOff = 0;
  auto killAndCheck = [&](pid_t child, const std::string& when) {
    Kill(child);
    EXPECT_TRUE(PassesDeepCheck(dir)) << "killed " << when;
    Directory = &Session->OpenDirectory("DB", dir);
    const int changed = std::stoi(Count("V > K + " + std::to_string(base + 99999) + " AND K > 0"));
    EXPECT_EQ(changed % 500, 0) << "killed " << when << ": " << changed;
    if (changed > 0 && changed < 30000) ++cutOff;
    // The next round starts again from rows all alike.
    base += 200000;
    Run("UPDATE Big SET V = K + " + std::to_string(base) + " WHERE K > 0");
    Statement.reset();
    Session->CloseDirectory(*Directory);
    Directory = nullptr;
  };
  // Moments counted from the start of the statement: on a slow machine they may all come
  // before its first portion, on a fast one after its last.
  for (const int delay : {3, 9, 17, 26, 38, 55, 80, 120}) {
    const pid_t child = StartUpdate(dir, [](TQueryStatement&, int ready) { (void)!::write(ready, "!", 1); });
    ::usleep(useconds_t(delay) * 1000);
    killAndCheck(child, "after " + std::to_string(delay) + " ms");
  }
  // Once the statement reports a twentieth of its rows done (two portions of 500 are in), a
  // kill lands inside it however fast or slow the machine is.
  const pid_t child = StartUpdate(dir, [](TQueryStatement& statement, int ready) {
    static int told = -1;
    told = ready;
    statement.SetProgressCallback(&told, [](void* owner, int percent, bool&) {
      int& fd = *static_cast<int*>(owner);
      if (percent < 5 || fd < 0) return;
      (void)!::write(fd, "!", 1);
      fd = -1;
    });
  });
  killAndCheck(child, "a twentieth of the way in");
  Directory = &Session->OpenDirectory("DB", dir);
  EXPECT_GT(cutOff, 0) << "no kill landed inside the statement";
}

}  // namespace
}  // namespace korvel::sql::testing
