// What every verb asks of its directory and table arguments, and the definition checks a
// create gets, run as processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"

namespace korvel::tools {
namespace {

using testing::TableJson;
using testing::TRun;
namespace fs = std::filesystem;

// Prepares two directories that both hold a table x, "other" with one row and "db" with none, and
// starts the tool with arguments it has to refuse: names that are not plain table names, a
// directory that does not exist, and definitions the engine rejects. The tests look at the exit
// status, at the message on standard error and at what is on disk afterwards, so a command that
// complains but still changes something fails too.
class TableArgumentsTest : public testing::TToolTest {
protected:
  void SetUp() override {
    TToolTest::SetUp();
    fs::create_directory(Path("other"));
    Write("x.json", TableJson);
    ASSERT_EQ(Run("create '" + Path("other") + "' '" + Path("x.json") + "'").ExitCode, 0);
    ASSERT_EQ(Run("create '" + Db() + "' '" + Path("x.json") + "'").ExitCode, 0);
    // The file gives only Name, so the ID comes from the auto-increment field and the row reads
    // 1,kept when dumped.
    Write("rows.csv", "Name\nkept\n");
    ASSERT_EQ(Run("import '" + Path("other") + "' x '" + Path("rows.csv") + "'").ExitCode, 0);
  }
};

TEST_F(TableArgumentsTest, EveryVerbRefusesANameThatIsNoTableInTheDirectory) {
  const std::string db = "'" + Db() + "' ";
  // From db, "../other/x" leads to the real table next door and "./x" to db's own, so joining
  // directory and name unchecked would reach existing files. The last name has 252 letters: with
  // ".DAT" that makes 256, one more than the 255 bytes Linux file systems commonly allow.
  const std::vector<std::string> names = {"../other/x", "./x", "sub/x", ".", "..", " ", "x\tz", std::string(252, 'a')};
  for (const std::string& name : names) {
    const std::string quoted = "'" + name + "'";
    // The other arguments are valid, so only the name can be the cause. Rename appears twice
    // because both its old and its new name need the check.
    for (const std::string& arguments :
         {"info " + db + quoted, "verify " + db + quoted, "verify --deep " + db + quoted, "dump " + db + quoted,
          "empty " + db + quoted, "delete " + db + quoted, "rename " + db + "x " + quoted, "rename " + db + quoted + " y",
          "import " + db + quoted + " '" + Path("rows.csv") + "'", "export " + db + quoted,
          "alter " + db + quoted + " '" + Path("x.json") + "'",
          "create --table " + quoted + " " + db + "'" + Path("x.json") + "'"}) {
      TRun run = Run(arguments);
      // Status 2 marks a refused argument; an error from the engine gives 1, as the definition
      // test below expects.
      EXPECT_EQ(run.ExitCode, 2) << arguments << "\n" << run.All();
      EXPECT_NE(run.Err.find("invalid table name"), std::string::npos) << arguments << "\n" << run.Err;
    }
  }
  // The table in the other directory is untouched by all of it.
  TRun dump = Run("dump '" + Path("other") + "' x");
  EXPECT_EQ(dump.Out, "ID,Name\r\n1,kept\r\n") << dump.Err;
  EXPECT_TRUE(fs::exists(Db() + "/x.DAT"));
}

TEST_F(TableArgumentsTest, AMissingDatabaseDirectoryIsNamedAsSuch) {
  for (const std::string verb : {"info", "verify", "dump", "empty", "delete", "export"}) {
    TRun run = Run(verb + " '" + Path("nowhere") + "' x");
    EXPECT_NE(run.ExitCode, 0) << verb;
    EXPECT_NE(run.Err.find("the database directory '" + Path("nowhere") + "' does not exist"), std::string::npos)
        << verb << ": " << run.Err;
  }
  TRun create = Run("create '" + Path("nowhere") + "' '" + Path("x.json") + "'");
  EXPECT_NE(create.Err.find("does not exist"), std::string::npos) << create.Err;
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(TableArgumentsTest, DefinitionsTheEngineCannotHoldAreRefused) {
  struct TCase {
    const char* Fields;
    const char* Error;
  };
  const TCase cases[] = {
      {R"([{"FieldNo": 1, "FieldName": "A", "FieldType": 6, "SubType": 29},
           {"FieldNo": 2, "FieldName": "B", "FieldType": 6, "SubType": 29}])",
       "Invalid field definition specified for the field 'B'"},
      {R"([{"FieldNo": 1, "FieldName": "A", "FieldType": 1, "DeclaredSize": 5, "CharCase": 9}])",
       "Invalid field definition specified for the field 'A'"},
      {R"([{"FieldNo": 1, "FieldName": "A", "FieldType": 1, "DeclaredSize": 5, "SubType": 29}])",
       "Invalid field definition specified for the field 'A'"},
      {R"([{"FieldNo": 1, "FieldName": "A\u0000B", "FieldType": 6}])", "Invalid or duplicate field name"},
  };
  for (const TCase& c : cases) {
    // NoPrimaryKey keeps the absent primary index from being the reason for the refusal.
    Write("bad.json", std::string(R"({"NoPrimaryKey": true, "Fields": )") + c.Fields + "}");
    TRun run = Run("create '" + Db() + "' '" + Path("bad.json") + "'");
    EXPECT_EQ(run.ExitCode, 1) << c.Fields << "\n" << run.All();
    EXPECT_NE(run.Err.find(c.Error), std::string::npos) << c.Fields << "\n" << run.Err;
    EXPECT_FALSE(fs::exists(Db() + "/bad.DAT")) << c.Fields;
  }
}

}  // namespace
}  // namespace korvel::tools
