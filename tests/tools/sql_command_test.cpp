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

}  // namespace
}  // namespace korvel::tools::testing
