// The definition statements run against tables on disk and in memory: the descriptors each
// statement makes, what ALTER TABLE keeps of the records, and that a refused statement
// leaves every file as it was.
#include "engine/sql/definition_executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_maintenance.h"
#include "engine/values/byte_order.h"
#include "engine/storage/file_list.h"

namespace korvel::sql {
namespace {

namespace fs = std::filesystem;
using index::TDataCursor;
using index::TIndexDescriptor;
using storage::TFieldDescriptor;

// Runs SQL definition statements through the parser and ExecuteDefinition, then checks what they
// left on disk and in memory. A test passes its text to Run or Failure and looks at the result
// through a cursor newly opened by Open, or by comparing digests from Files taken before and
// after. Insert and Rows put records in and read them back as text, so that a rebuilt table can be
// compared with plain strings. The tests share one session per fixture, with one directory on disk
// and one in memory. A cursor left open blocks a definition statement on its table, so tests close
// their cursors before the next statement.
class DefinitionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX in place, which is why the pattern is a
    // mutable string and Dir is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "korvel-ddl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    Session = std::make_unique<storage::TDataSession>();
    Session->SetPrivateDir(Dir);
    // The tables get a subdirectory of their own. Files() lists just that one, so anything placed
    // directly in Dir or in a sibling directory does not disturb a comparison.
    fs::create_directory(Dir + "/db");
    Directory = &Session->OpenDirectory(Dir + "/db", Dir + "/db");
    MemoryDirectory = &Session->OpenDirectory("Memory", "");
  }
  void TearDown() override {
    // The session goes before its directory tree is removed. Directory and MemoryDirectory were
    // obtained from the session and must not be used after this point.
    Session.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(Dir, ignored);
  }

  //! Runs every statement of the text.
  void Run(const std::string& text) {
    // One statement object carries the whole text. Each following statement is parsed after the
    // one before it has been executed, so a CREATE INDEX can name the table made just ahead of it.
    // When a later statement throws, the work of the earlier ones stays done.
    TQueryStatement statement(Directory);
    statement.Parse(text);
    for (;;) {
      ExecuteDefinition(statement, *statement.MasterQuery);
      if (!statement.HasNextStatement()) break;
      statement.ParseNextStatement();
    }
  }
  //! The engine error the text raises (parse or execution); a test failure when none.
  EKORVELEngineError Failure(const std::string& text) {
    // Just the engine's own error type is caught; another exception passes through to the test
    // framework. In a text of several statements the first error ends the run.
    try {
      Run(text);
    } catch (const EKORVELEngineError& error) {
      return error;
    }
    // ADD_FAILURE does not leave the function, so an error with KORVEL_NONE is returned and the
    // caller's own comparisons fail too, instead of reading nothing.
    ADD_FAILURE() << "no error: " << text;
    return EKORVELEngineError(KORVEL_NONE);
  }

  // Returns a cursor of its own on each call, with the name and the memory flag set before it is
  // opened. In an expression such as Open("t")->GetIndexCount() the cursor dies at the end of the
  // full expression, so it no longer holds the table when the next statement runs.
  std::unique_ptr<TDataCursor> Open(const std::string& table, bool inMemory = false) {
    auto cursor = std::make_unique<TDataCursor>(inMemory ? *MemoryDirectory : *Directory);
    cursor->SetTableName(table);
    cursor->SetInMemory(inMemory);
    cursor->Open();
    return cursor;
  }

  //! Every file of the database directory with a digest of its bytes (never the bytes: a
  //! failed comparison prints the map).
  std::map<std::string, std::size_t> Files() const {
    std::map<std::string, std::size_t> files;
    for (const auto& entry : fs::directory_iterator(Dir + "/db")) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The map compares file names as well as digests, so an added, missing or renamed file shows
      // up as a difference just as a changed byte does.
      files[entry.path().filename().string()] =
          std::hash<std::string>()(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
  }

  //! Appends rows of (integer field 1 value or auto-increment, string values by field number).
  void Insert(const std::string& table, const std::vector<std::map<std::uint16_t, std::string>>& rows) {
    auto cursor = Open(table);
    std::vector<std::uint8_t> record(cursor->GetRecordSize());
    for (const auto& row : rows) {
      // The record is prepared afresh for each row. Without this, a field the row does not list
      // would keep the value of the row before.
      cursor->InitRecord(record.data());
      for (const auto& [fieldNo, text] : row) {
        const TFieldDescriptor field = cursor->GetFieldDescriptor(fieldNo);
        // The zeroed buffer supplies the terminator that memcpy does not write. Text longer than
        // 256 bytes would overrun it; a CHAR column is limited to 250.
        std::vector<std::uint8_t> value(256, 0);
        // Whatever is not a string is stored as a 32-bit integer, so rows may give values for CHAR
        // and INTEGER columns only. A MEMO column has to be left out of the row.
        if (field.FieldType == storage::fldString) {
          std::memcpy(value.data(), text.data(), text.size());
        } else {
          storage::StoreLE<std::int32_t>(value.data(), std::stoi(text));
        }
        cursor->PutField(fieldNo, record.data(), value.data());
      }
      cursor->InsertRecord(record.data());
    }
    cursor->Close();
  }

  //! The rows in natural order, each field as text ("" for null), fields by name order given.
  std::vector<std::string> Rows(const std::string& table) {
    auto cursor = Open(table);
    // Without the switch the rows could come in the order of the primary key, and the expected
    // lists would depend on which key a test has just defined.
    cursor->SwitchToIndexNumber(index::NaturalOrder);
    std::vector<std::string> rows;
    std::vector<std::uint8_t> record(cursor->GetRecordSize());
    cursor->First();
    while (cursor->GetNextRecord(record.data()) == 0) {
      std::string row;
      for (std::uint16_t n = 1; n <= cursor->GetFieldCount(); ++n) {
        const TFieldDescriptor field = cursor->GetFieldDescriptor(n);
        bool isNull = false;
        std::vector<std::uint8_t> value(256, 0);
        cursor->GetField(n, record.data(), isNull, value.data());
        // The separator is added before the null check so that a null still takes its place: ID 3,
        // Name "one" and a null Qty give "3|one|". An empty string would look the same as a null
        // here.
        if (n > 1) row += "|";
        if (isNull) continue;
        // As in Insert, a field that is not a string is read as a 32-bit integer; a column of
        // another type gives a meaningful result only while it is null.
        if (field.FieldType == storage::fldString)
          row += reinterpret_cast<const char*>(value.data());
        else
          row += std::to_string(storage::LoadLE<std::int32_t>(value.data()));
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Names come in descriptor order, so a comparison checks the column positions as well as the
  // names.
  std::vector<std::string> FieldNames(const std::string& table) {
    auto cursor = Open(table);
    std::vector<std::string> names;
    for (const auto& field : cursor->GetFieldDescriptors()) names.push_back(field.FieldName);
    return names;
  }

  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  // Neither pointer owns its directory. A test that closes the memory directory has to assign
  // MemoryDirectory again before it calls Open with inMemory set.
  storage::TDataDirectory* Directory = nullptr;
  storage::TDataDirectory* MemoryDirectory = nullptr;
};

// ---- CREATE TABLE ---------------------------------------------------------------------------

TEST_F(DefinitionTest, CreateTableMakesAFieldDescriptorForEveryType) {
  // Column is the definition as written in the statement; its text up to the first space also
  // serves as the expected field name.
  struct TCase {
    const char* Column;
    std::uint8_t Type, SubType, Size, Decimals;
  };
  // Size is expected to be nonzero just for the types written with a length, the CHAR and BYTES
  // families. DECIMAL(10,2) is checked by its 2 alone; the 10 appears in none of the expected
  // values. AUTOINC and MONEY differ from INTEGER and FLOAT by subtype, not by type.
  const TCase cases[] = {
      {"c CHAR(20)", storage::fldString, 0, 20, 0},
      {"vc VARCHAR(250)", storage::fldString, 0, 250, 0},
      {"s SMALLINT", storage::fldSmallInt, 0, 0, 0},
      {"w WORD", storage::fldWord, 0, 0, 0},
      {"i INTEGER", storage::fldInteger, 0, 0, 0},
      {"l LARGEINT", storage::fldLargeInt, 0, 0, 0},
      {"ai AUTOINC", storage::fldInteger, storage::fldstAutoInc, 0, 0},
      {"d DECIMAL(10,2)", storage::fldBCD, 0, 0, 2},
      {"n NUMERIC", storage::fldBCD, 0, 0, 0},
      {"f FLOAT", storage::fldFloat, 0, 0, 0},
      {"m MONEY", storage::fldFloat, storage::fldstMoney, 0, 0},
      {"by BYTES(16)", storage::fldBytes, 0, 16, 0},
      {"vb VARBYTES(8)", storage::fldBytes, 0, 8, 0},
      {"dt DATE", storage::fldDate, 0, 0, 0},
      {"tm TIME", storage::fldTime, 0, 0, 0},
      {"ts TIMESTAMP", storage::fldTimeStamp, 0, 0, 0},
      {"b BOOLEAN", storage::fldBoolean, 0, 0, 0},
      {"me MEMO", storage::fldBlob, storage::fldstMemo, 0, 0},
      {"g GRAPHIC", storage::fldBlob, storage::fldstGraphic, 0, 0},
      {"bl BLOB(1, 3)", storage::fldBlob, storage::fldstFmtMemo, 0, 0},
  };
  std::string text = "CREATE TABLE t (";
  // All the cases go into one table, so a case's place in the array fixes its field number: the
  // entry at index 0 becomes field 1. Inserting a case moves the later ones along without further
  // edits.
  for (std::size_t i = 0; i < std::size(cases); ++i) text += (i ? ", " : "") + std::string(cases[i].Column);
  Run(text + ")");
  auto cursor = Open("t");
  // Fatal on purpose: with a different count the loop below would pair cases with the wrong fields
  // or ask for one that is not there.
  ASSERT_EQ(cursor->GetFieldCount(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Column);
    const TFieldDescriptor field = cursor->GetFieldDescriptor(std::uint16_t(i + 1));
    EXPECT_EQ(field.FieldNo, i + 1);
    EXPECT_EQ(field.FieldName, std::string(cases[i].Column).substr(0, std::string(cases[i].Column).find(' ')));
    EXPECT_EQ(field.FieldType, cases[i].Type);
    EXPECT_EQ(field.SubType, cases[i].SubType);
    EXPECT_EQ(field.DeclaredSize, cases[i].Size);
    EXPECT_EQ(field.DeclaredDecimals, cases[i].Decimals);
  }
  EXPECT_EQ(cursor->GetTable()->IndexFile.NoPrimaryKey(), true);
}

// The clauses follow the order the grammar demands, which the refused cases further down rely on
// as well: NOT NULL has to come before DEFAULT. MIN and MINIMUM, like MAX and MAXIMUM, are two
// spellings of one option.
TEST_F(DefinitionTest, CreateTableKeepsColumnOptionsTableOptionsAndThePrimaryKey) {
  Run("CREATE TABLE Goods ("
      " ID AUTOINC,"
      " Name CHAR(30) DESCRIPTION 'Goods name' NOT NULL DEFAULT 'none' MIN 'A' MAX 'zz' CHARCASE UPPER,"
      " Qty INTEGER DEFAULT '-1' MINIMUM '-5' MAXIMUM '100',"
      " Notes MEMO,"
      " CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY (Name, ID) COMPRESS TRAILBYTE"
      " TEXT INDEX (Notes, Name) STOP WORDS 'and the' SPACE CHARS ' ,' INCLUDE CHARS 'abc'"
      " DESCRIPTION 'Things for sale' BLOB BLOCK SIZE 1024 USER MAJOR VERSION 3 USER MINOR VERSION 7)");
  auto cursor = Open("Goods");
  const TFieldDescriptor name = cursor->GetFieldDescriptor(2);
  EXPECT_EQ(name.FieldDescription, "Goods name");
  EXPECT_TRUE(name.Required);
  EXPECT_EQ(name.DefaultValue, "none");
  EXPECT_EQ(name.MinValue, "A");
  EXPECT_EQ(name.MaxValue, "zz");
  EXPECT_EQ(name.CharCase, storage::ccUpper);
  const TFieldDescriptor qty = cursor->GetFieldDescriptor(3);
  EXPECT_FALSE(qty.Required);
  EXPECT_EQ(qty.DefaultValue, "-1");
  EXPECT_EQ(qty.MinValue, "-5");
  EXPECT_EQ(qty.MaxValue, "100");

  const TIndexDescriptor primary = cursor->GetIndexDescriptor(index::PrimarySlot);
  EXPECT_EQ(primary.Name(), "");
  EXPECT_TRUE(primary.Unique());
  EXPECT_TRUE(primary.Descending());
  EXPECT_TRUE(primary.CaseInsensitive());
  EXPECT_EQ(primary.Compression(), icTrailByte);
  ASSERT_EQ(primary.FieldCount(), 2);
  // The argument is a zero-based place in the index and the result a one-based field number.
  // PRIMARY KEY (Name, ID) therefore gives 2 and then 1, the order of the key and not that of the
  // table.
  EXPECT_EQ(primary.FieldNumber(0), 2);
  EXPECT_EQ(primary.FieldNumber(1), 1);
  // DESC applies to the index as a whole, so the flag is expected in all MaxIndexFields places and
  // not just in the two that hold a field.
  for (std::size_t i = 0; i < index::MaxIndexFields; ++i) EXPECT_TRUE(primary.FieldDescending(i)) << i;

  // The text index must not pick up the UNIQUE, DESC, NOCASE or COMPRESS options given to the
  // primary key in the same statement.
  const TIndexDescriptor text = cursor->GetIndexDescriptor(index::TextSlot);
  EXPECT_EQ(text.Name(), index::TextIndexName);
  EXPECT_FALSE(text.Unique());
  EXPECT_FALSE(text.Descending());
  EXPECT_FALSE(text.CaseInsensitive());
  EXPECT_EQ(text.Compression(), icFull);
  ASSERT_EQ(text.FieldCount(), 2);
  // Notes is the fourth column and Name the second.
  EXPECT_EQ(text.FieldNumber(0), 4);
  EXPECT_EQ(text.FieldNumber(1), 2);

  EXPECT_EQ(cursor->GetDescription(), "Things for sale");
  EXPECT_EQ(cursor->GetBlobBlockSize(), 1024u);
  EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
  EXPECT_EQ(cursor->GetUserMinorVersion(), 7);
  EXPECT_FALSE(cursor->IsEncrypted());
}

TEST_F(DefinitionTest, CreateTableWithDefaultsOfTheGrammarAndEncryption) {
  Session->AddPassword("Secret");
  Run("CREATE TABLE t (a INTEGER ENCRYPTED WITH 'Secret')");
  auto cursor = Open("t");
  EXPECT_TRUE(cursor->IsEncrypted());
  EXPECT_EQ(cursor->GetBlobBlockSize(), 512u);
  EXPECT_EQ(cursor->GetUserMajorVersion(), 1);
  EXPECT_EQ(cursor->GetUserMinorVersion(), 0);
  EXPECT_EQ(cursor->GetLanguageId(), 0);
  // ALTER TABLE fails with KORVEL_OSEACCES while a cursor holds the table, so this one has to be
  // closed first.
  cursor->Close();
  // ALTER TABLE keeps the encryption unless told otherwise.
  Run("ALTER TABLE t ADD b INTEGER");
  EXPECT_TRUE(Open("t")->IsEncrypted());
  Run("ALTER TABLE t ENCRYPTED WITH ''");
  // With no password left in the session, the open on the next line cannot lean on the one added
  // at the start of the test.
  Session->RemoveAllPasswords();
  EXPECT_FALSE(Open("t")->IsEncrypted());
}

TEST_F(DefinitionTest, CreateTableIfNotExistsLeavesAnExistingTableAlone) {
  Run("CREATE TABLE t (a INTEGER)");
  const auto before = Files();
  // The columns differ from the existing ones on purpose: had the statement replaced the table,
  // the digests would differ.
  Run("CREATE TABLE IF NOT EXISTS t (b CHAR(5), c INTEGER)");
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Failure("CREATE TABLE t (b INTEGER)").ErrorCode(), KORVEL_TABLEEXISTS);
  EXPECT_EQ(Files(), before);
}

TEST_F(DefinitionTest, TablesInMemoryAndInANamedDirectory) {
  Run("CREATE TABLE MEMORY m (a INTEGER, b CHAR(4))");
  // A table made with MEMORY must put no file into the database directory, although the statement
  // runs with that directory as its default.
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Open("m", true)->GetFieldCount(), 2);
  Run("CREATE INDEX ByB ON MEMORY m (b)");
  EXPECT_EQ(Open("m", true)->GetIndexCount(), 1);
  // Column a moves from position 1 to 2 to make room for c. The DROP INDEX that follows succeeds
  // only if ByB came through the ALTER TABLE.
  Run("ALTER TABLE MEMORY m ADD c INTEGER AT 1; DROP INDEX MEMORY m.ByB");
  auto memory = Open("m", true);
  EXPECT_EQ(memory->GetFieldDescriptor(1).FieldName, "c");
  EXPECT_EQ(memory->GetIndexCount(), 0);
  memory->Close();
  Run("DROP TABLE MEMORY m");
  EXPECT_FALSE(storage::FileList().FileExists("m.DAT", true));

  fs::create_directory(Dir + "/other");
  // The bracketed path overrides the statement's own directory, so the table lands in "other" and
  // Files(), which looks in "db", stays empty. The doubled backslash is a single one in the SQL
  // text.
  Run("CREATE TABLE [" + Dir + "/other]\\t2 (a INTEGER)");
  EXPECT_TRUE(fs::exists(Dir + "/other/t2.DAT"));
  EXPECT_TRUE(Files().empty());
  Run("DROP TABLE [" + Dir + "/other]\\t2");
  EXPECT_FALSE(fs::exists(Dir + "/other/t2.DAT"));
}

TEST_F(DefinitionTest, AnInMemoryTableOutlivesTheStatementThatMadeIt) {
  // Nothing else holds the in-memory database while the statements run.
  Session->CloseDirectory(*MemoryDirectory);
  Run("CREATE TABLE MEMORY m (a INTEGER)");
  Run("CREATE INDEX ByA ON MEMORY m (a)");
  // The old pointer is stale once its directory has been closed, and Open uses MemoryDirectory, so
  // it is assigned again before the check. The same is done after the DROP TABLE below.
  MemoryDirectory = &Session->OpenDirectory("Memory", "");
  EXPECT_EQ(Open("m", true)->GetIndexCount(), 1);
  Session->CloseDirectory(*MemoryDirectory);
  Run("DROP TABLE MEMORY m");
  MemoryDirectory = &Session->OpenDirectory("Memory", "");
  EXPECT_FALSE(storage::FileList().FileExists("m.DAT", true));
}

// ---- Refused statements ---------------------------------------------------------------------

TEST_F(DefinitionTest, RefusedStatementsNameTheFaultAndChangeNoFile) {
  Run("CREATE TABLE t (ID AUTOINC, Name CHAR(20), Notes MEMO, PRIMARY KEY (ID));"
      "CREATE INDEX ByName ON t (Name)");
  // "one" appears twice, which the plain index ByName allows, and Notes stays null because Insert
  // cannot write a MEMO.
  Insert("t", {{{2, "one"}}, {{2, "two"}}, {{2, "one"}}});
  struct TCase {
    const char* Text;
    TEngineErrorCode Code;
    const char* Detail;  // nullptr: the table layer's error, no detail to compare
  };
  // The cases share table t, and each must leave it untouched for the next. In "ADD n INTEGER,
  // REDEFINE nosuch" the first clause is valid, yet nothing of it may stay. Dropping Name or
  // turning it into a MEMO fails because ByName is built on it. ADD PRIMARY KEY (Notes) is first
  // refused because a key exists; only with DROP PRIMARY KEY ahead of it does the column type
  // become the fault. An unquoted DEFAULT -1 is a parse error, as the value has to be a string
  // literal.
  const TCase cases[] = {
      {"CREATE TABLE n (a STRANGE)", KORVEL_SQLPARSE,
       "SQL data type keyword expected, instead found 'STRANGE' in table column"},
      {"CREATE TABLE n (a INTEGER, A CHAR(10))", KORVEL_INVALIDFIELDNAME, nullptr},
      {"CREATE TABLE n (a CHAR(251))", KORVEL_SQLPARSE,
       "Length argument must be an integer greater than 0 and less than or equal to 250 in table column"},
      {"CREATE TABLE n (a BYTES(0))", KORVEL_SQLPARSE,
       "Length argument must be an integer greater than 0 and less than or equal to 250 in table column"},
      {"CREATE TABLE n (a MEMO, PRIMARY KEY (a))", KORVEL_SEARCHCOLREQD, nullptr},
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (b))", KORVEL_SQLPARSE,
       "Invalid field name 'b' specified for index ''"},
      {"CREATE TABLE n (a INTEGER TEXT INDEX (x))", KORVEL_SQLPARSE,
       "Invalid field name 'x' specified for text index"},
      {"CREATE TABLE n (a INTEGER TEXT INDEX (a))", KORVEL_SEARCHCOLREQD, nullptr},
      {"CREATE TABLE n (a INTEGER DEFAULT -1)", KORVEL_SQLPARSE,
       "Right parentheses expected after CREATE TABLE statement, instead found '1'"},
      {"CREATE TABLE n (a INTEGER, b CHAR(20) DEFAULT 'x' NOT NULL)", KORVEL_SQLPARSE,
       "Right parentheses expected after CREATE TABLE statement, instead found 'NOT'"},
      {"CREATE TABLE n (a INTEGER DEFAULT 'x')", KORVEL_INVALIDVCHKSTRUCT, nullptr},
      {"CREATE TABLE n (a INTEGER BLOB BLOCK SIZE 32)", KORVEL_BLOBLIMIT, nullptr},
      {"CREATE TABLE n (a INTEGER BLOB BLOCK SIZE 70000)", KORVEL_BLOBLIMIT, nullptr},
      {"CREATE TABLE n (a INTEGER USER MAJOR VERSION 65536)", KORVEL_OUTOFRANGE, nullptr},
      {"CREATE INDEX ByNotes ON t (Notes)", KORVEL_SEARCHCOLREQD, nullptr},
      {"CREATE INDEX ByX ON t (x)", KORVEL_SQLPARSE, "Invalid field name 'x' specified for index 'ByX'"},
      {"CREATE INDEX ByName2 ON t (t.Name)", KORVEL_SQLPARSE,
       "Invalid use of table correlation name 't' specified in indexed columns"},
      {"CREATE INDEX byname ON t (ID)", KORVEL_INDEXEXISTS, nullptr},
      {"CREATE INDEX X ON nosuch (a)", KORVEL_OSENOENT, nullptr},
      {"ALTER TABLE t DROP x", KORVEL_SQLPARSE, "Column x not found"},
      {"ALTER TABLE t ADD n INTEGER, REDEFINE nosuch CHAR(5)", KORVEL_SQLPARSE, "Column nosuch not found"},
      {"ALTER TABLE t ADD c CHAR(300)", KORVEL_SQLPARSE,
       "Length argument must be an integer greater than 0 and less than or equal to 250 in table column"},
      {"ALTER TABLE t ADD name CHAR(3)", KORVEL_INVALIDFIELDNAME, nullptr},
      {"ALTER TABLE t ADD PRIMARY KEY (Name)", KORVEL_SQLPARSE,
       "Cannot REDEFINE the primary key using the ADD keyword"},
      {"ALTER TABLE t REDEFINE PRIMARY KEY (nosuch)", KORVEL_SQLPARSE,
       "Invalid field name 'nosuch' specified for index ''"},
      {"ALTER TABLE t DROP Name", KORVEL_INVALIDIDXDESC, nullptr},
      {"ALTER TABLE t REDEFINE Name MEMO", KORVEL_SEARCHCOLREQD, nullptr},
      {"ALTER TABLE t ADD PRIMARY KEY (Notes)", KORVEL_SQLPARSE,
       "Cannot REDEFINE the primary key using the ADD keyword"},
      {"ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (Notes)", KORVEL_SEARCHCOLREQD, nullptr},
      {"DROP TABLE nosuch", KORVEL_OSENOENT, nullptr},
      {"DROP INDEX t.NoSuch", KORVEL_INVALIDINDEXNAME, nullptr},
  };
  // A primary key of 17 columns: a descriptor holds 16.
  std::string wide = "CREATE TABLE n (";
  std::string columns;
  // Builds "c1 INTEGER, c2 INTEGER, " up to c17 for the columns and "c1, c2" up to c17 for the
  // key. The first text ends in a comma, so the PRIMARY KEY clause can be appended directly.
  for (int i = 1; i <= 17; ++i) {
    wide += "c" + std::to_string(i) + " INTEGER, ";
    columns += (i > 1 ? ", c" : "c") + std::to_string(i);
  }
  const auto before = Files();
  EXPECT_EQ(Failure(wide + "PRIMARY KEY (" + columns + "))").ErrorCode(), KORVEL_INDEXLIMIT);
  EXPECT_EQ(Files(), before);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const EKORVELEngineError error = Failure(c.Text);
    EXPECT_EQ(error.ErrorCode(), c.Code) << error.what();
    if (c.Detail != nullptr) {
      EXPECT_EQ(error.ErrorDetail(), c.Detail);
    }
    // Comparing after each case ties a changed or leftover file to the statement that caused it.
    // For the CREATE TABLE cases it also proves that no file of table n remains.
    EXPECT_EQ(Files(), before);
  }
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|one|", "2|two|", "3|one|"}));
}

TEST_F(DefinitionTest, ARecordTheNewDefinitionRefusesStopsAlterTable) {
  Run("CREATE TABLE t (ID AUTOINC, Name CHAR(20), Qty INTEGER, PRIMARY KEY (ID))");
  // The third row gives no Qty, so it is null, and its Name repeats that of the first row; the
  // cases below depend on both.
  Insert("t", {{{2, "one"}, {3, "1"}}, {{2, "two"}, {3, "2"}}, {{2, "one"}}});
  struct TCase {
    const char* Text;
    TEngineErrorCode Code;
    const char* Field;
    const char* Index;
  };
  // Each case has a record that breaks it. Must would be null in the existing rows, Qty is null in
  // row 3, "one" sorts before 'p', and row 2 has 2 where the maximum is 1. The key on Name meets
  // "one" twice, and cut to CHAR(2) the two still collide as "on". A key violation names the index
  // and leaves the field empty; the others do the reverse.
  const TCase cases[] = {
      {"ALTER TABLE t ADD Must INTEGER NOT NULL", KORVEL_REQDERR, "Must", ""},
      {"ALTER TABLE t REDEFINE Qty NOT NULL", KORVEL_REQDERR, "Qty", ""},
      {"ALTER TABLE t REDEFINE Name MIN 'p'", KORVEL_MINVALERR, "Name", ""},
      {"ALTER TABLE t REDEFINE Qty MAX '1'", KORVEL_MAXVALERR, "Qty", ""},
      {"ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (Name)", KORVEL_KEYVIOL, "", "Primary"},
      {"ALTER TABLE t REDEFINE Name CHAR(2), DROP PRIMARY KEY, ADD PRIMARY KEY (Name)", KORVEL_KEYVIOL, "", "Primary"},
  };
  const auto before = Files();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const EKORVELEngineError error = Failure(c.Text);
    EXPECT_EQ(error.ErrorCode(), c.Code) << error.what();
    EXPECT_EQ(error.ErrorTableName(), "t");
    EXPECT_EQ(error.ErrorFieldName(), c.Field);
    EXPECT_EQ(error.ErrorIndexName(), c.Index);
    // The records are examined after the statement has parsed, so this also checks that work begun
    // on the new table leaves no file behind.
    EXPECT_EQ(Files(), before);
  }
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|one|1", "2|two|2", "3|one|"}));
  // Values that do not convert are what a change of type asks for: they are replaced.
  Run("ALTER TABLE t REDEFINE Name INTEGER");
  // Text that is not a number becomes 0 rather than null, while the null Qty of row 3 stays null.
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|0|1", "2|0|2", "3|0|"}));
}

TEST_F(DefinitionTest, ATableOpenElsewhereIsNotChanged) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(5))");
  auto holder = Open("t");
  const auto before = Files();
  // ByB does not exist at the last statement, since its CREATE INDEX was refused as well. IF
  // EXISTS still does not hide the failure to get hold of the table.
  for (const char* text : {"ALTER TABLE t ADD c INTEGER", "DROP TABLE t", "CREATE INDEX ByB ON t (b)",
                           "DROP INDEX IF EXISTS t.ByB"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Failure(text).ErrorCode(), KORVEL_OSEACCES);
  }
  holder->Close();
  EXPECT_EQ(Files(), before);
}

// ---- ALTER TABLE ----------------------------------------------------------------------------

TEST_F(DefinitionTest, AlterTableAddsRedefinesMovesAndDropsColumnsKeepingTheData) {
  Run("CREATE TABLE t (ID INTEGER, Name CHAR(10), Code CHAR(4), PRIMARY KEY (ID))");
  Insert("t", {{{1, "1"}, {2, "Anna"}, {3, "A1"}}, {{1, "2"}, {2, "Boris"}, {3, "B2"}}});

  // AT counts from 1, so c becomes the first column and the others move up by one. The existing
  // records get a null in it.
  Run("ALTER TABLE t ADD c CHAR(10) AT 1");
  EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"c", "ID", "Name", "Code"}));
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"|1|Anna|A1", "|2|Boris|B2"}));
  // The primary key followed its field to its new position.
  EXPECT_EQ(Open("t")->GetIndexDescriptor(index::PrimarySlot).FieldNumber(0), 2);

  // Old name, new name, type: the column is renamed and widened in one clause, and its values must
  // come along although the name no longer matches.
  Run("ALTER TABLE t REDEFINE Name FullName CHAR(20)");
  EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"c", "ID", "FullName", "Code"}));
  EXPECT_EQ(Open("t")->GetFieldDescriptor(3).DeclaredSize, 20);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"|1|Anna|A1", "|2|Boris|B2"}));

  // The clauses take effect together. Code moves to the front, c disappears, and Extra is added;
  // 99 lies beyond the end, so it becomes the last column, number 4.
  Run("ALTER TABLE t REDEFINE Code AT 1, DROP c, ADD Extra INTEGER AT 99");
  EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"Code", "ID", "FullName", "Extra"}));
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"A1|1|Anna|", "B2|2|Boris|"}));

  // A position past the end is accepted for a move too: of four columns, ID goes to the fourth
  // place.
  Run("ALTER TABLE t REDEFINE ID AT 10");
  EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"Code", "FullName", "Extra", "ID"}));
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"A1|Anna||1", "B2|Boris||2"}));
}

TEST_F(DefinitionTest, AlterTableChangesOnlyTheOptionsGiven) {
  Run("CREATE TABLE t (a INTEGER, Name CHAR(10) DESCRIPTION 'who' NOT NULL DEFAULT 'x' CHARCASE LOWER"
      " DESCRIPTION 'people' USER MAJOR VERSION 4)");
  Insert("t", {{{1, "1"}, {2, "anna"}}});
  // REDEFINE without a type keeps CHAR(10) and the options not named. The table has no AUTOINC
  // column, yet LAST AUTOINC is still stored in the data file header.
  Run("ALTER TABLE t REDEFINE Name MAX 'zzz' USER MINOR VERSION 2 LAST AUTOINC 41");
  auto cursor = Open("t");
  const TFieldDescriptor name = cursor->GetFieldDescriptor(2);
  EXPECT_EQ(name.FieldType, storage::fldString);
  EXPECT_EQ(name.DeclaredSize, 10);
  EXPECT_EQ(name.FieldDescription, "who");
  EXPECT_TRUE(name.Required);
  EXPECT_EQ(name.DefaultValue, "x");
  EXPECT_EQ(name.CharCase, storage::ccLower);
  EXPECT_EQ(name.MaxValue, "zzz");
  EXPECT_EQ(cursor->GetDescription(), "people");
  EXPECT_EQ(cursor->GetUserMajorVersion(), 4);
  EXPECT_EQ(cursor->GetUserMinorVersion(), 2);
  EXPECT_EQ(cursor->GetTable()->DataFile.Header().LastAutoInc, 41);
  cursor->Close();
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|anna"}));
}

TEST_F(DefinitionTest, AlterTablePrimaryKeyChanges) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(5), PRIMARY KEY (a))");
  Insert("t", {{{1, "2"}, {2, "x"}}, {{1, "1"}, {2, "y"}}});
  // The drop has to come first in the same statement; ADD alone is refused while a primary key
  // exists.
  Run("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (b)");
  auto cursor = Open("t");
  EXPECT_EQ(cursor->GetIndexDescriptor(index::PrimarySlot).FieldNumber(0), 2);
  cursor->Close();
  // The constraint name is accepted although the key was created without one.
  Run("ALTER TABLE t DROP CONSTRAINT k PRIMARY KEY");
  EXPECT_TRUE(Open("t")->GetTable()->IndexFile.NoPrimaryKey());
  // No drop is needed here because the statement before has already removed the key.
  Run("ALTER TABLE t ADD DESC PRIMARY KEY (a)");
  cursor = Open("t");
  EXPECT_TRUE(cursor->GetIndexDescriptor(index::PrimarySlot).Descending());
  cursor->Close();
  Run("ALTER TABLE t REDEFINE PRIMARY KEY (b, a)");
  EXPECT_EQ(Open("t")->GetIndexDescriptor(index::PrimarySlot).FieldCount(), 2);
  // The primary key is added once in a statement.
  EXPECT_EQ(Failure("ALTER TABLE t DROP PRIMARY KEY, ADD PRIMARY KEY (a), ADD PRIMARY KEY (b)").ErrorDetail(),
            "Cannot REDEFINE the primary key using the ADD keyword");
  EXPECT_EQ(Rows("t").size(), 2u);
}

TEST_F(DefinitionTest, AlterTableKeepsBackupsUnlessNoBackupIsGiven) {
  Run("CREATE TABLE t (a INTEGER)");
  Insert("t", {{{1, "7"}}});
  Run("ALTER TABLE t ADD b CHAR(3)");
  EXPECT_TRUE(fs::exists(Dir + "/db/t.DBK"));
  // The backups of the first ALTER TABLE are cleared so that the file count below can show whether
  // the second one made any. fs::remove returns false for a file that is not there, so a missing
  // backup does no harm.
  for (const char* backup : {"/db/t.DBK", "/db/t.IBK", "/db/t.BBK"}) fs::remove(Dir + backup);
  Run("ALTER TABLE t ADD c CHAR(3) NOBACKUP");
  EXPECT_EQ(Files().size(), 2u);  // t.DAT and t.IDX
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"7||"}));
}

TEST_F(DefinitionTest, AlterTableTextIndexAndTableOptions) {
  Run("CREATE TABLE t (a INTEGER, Notes MEMO, Title CHAR(20))");
  Run("ALTER TABLE t TEXT INDEX (Title, Notes) DESCRIPTION 'texts' BLOB BLOCK SIZE 2048");
  auto cursor = Open("t");
  const TIndexDescriptor text = cursor->GetIndexDescriptor(index::TextSlot);
  ASSERT_EQ(text.FieldCount(), 2);
  // The fields keep the order of the clause, Title (3) before Notes (2), not the order of the
  // table.
  EXPECT_EQ(text.FieldNumber(0), 3);
  EXPECT_EQ(text.FieldNumber(1), 2);
  EXPECT_EQ(cursor->GetDescription(), "texts");
  EXPECT_EQ(cursor->GetBlobBlockSize(), 2048u);
  cursor->Close();
  // The text index survives a change that does not name it.
  Run("ALTER TABLE t ADD b INTEGER AT 1");
  // The new column at position 1 pushes Title from 3 to 4, and the text index has to follow it.
  EXPECT_EQ(Open("t")->GetIndexDescriptor(index::TextSlot).FieldNumber(0), 4);
  // The columns are now b, a, Notes, Title, so key 2 is a and key 4 is Title. The record is there
  // so that the change of language has something to carry over.
  Insert("t", {{{2, "5"}, {4, "Tale"}}});
  Run("ALTER TABLE t LANGUAGE 'Russian'");
  cursor = Open("t");
  EXPECT_EQ(cursor->GetLanguageId(), 1049);
  EXPECT_EQ(cursor->GetDescription(), "texts");
  EXPECT_EQ(cursor->GetIndexDescriptor(index::TextSlot).FieldCount(), 2);
  cursor->Close();
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"|5||Tale"}));
}

// ---- Indexes and DROP -----------------------------------------------------------------------

TEST_F(DefinitionTest, CreateIndexBuildsOverTheRecords) {
  Run("CREATE TABLE t (ID AUTOINC, Name CHAR(20), Num INTEGER)");
  Insert("t", {{{2, "b"}, {3, "5"}}, {{2, "a"}, {3, "6"}}});
  Run("CREATE UNIQUE DESC NOCASE INDEX ByBoth ON t (Name, Num) COMPRESS DUPBYTE");
  // The name matches ByBoth apart from case, so the statement does nothing; the count of 1 and the
  // two fields checked below confirm it.
  Run("CREATE INDEX IF NOT EXISTS byboth ON t (Num)");
  auto cursor = Open("t");
  ASSERT_EQ(cursor->GetIndexCount(), 1);
  const TIndexDescriptor index = cursor->GetIndexDescriptor(1);
  EXPECT_EQ(index.Name(), "ByBoth");
  EXPECT_TRUE(index.Unique());
  EXPECT_TRUE(index.Descending());
  // Place 15 is the last of the 16 a descriptor holds, far past the two used, and carries the DESC
  // flag as well.
  EXPECT_TRUE(index.FieldDescending(15));
  EXPECT_TRUE(index.CaseInsensitive());
  EXPECT_EQ(index.Compression(), icDupByte);
  ASSERT_EQ(index.FieldCount(), 2);
  EXPECT_EQ(index.FieldNumber(0), 2);
  EXPECT_EQ(index.FieldNumber(1), 3);
  cursor->SwitchToIndex("ByBoth");
  std::vector<std::uint8_t> record(cursor->GetRecordSize());
  cursor->First();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  // The index is descending, so "b" comes before "a". The text is read straight from the record
  // buffer, where it begins one byte after the field's RecordOffset.
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + cursor->GetFieldDescriptor(2).RecordOffset + 1), "b");
}

TEST_F(DefinitionTest, LongOperationsReportProgressToTheStatement) {
  Run("CREATE TABLE t (ID AUTOINC, Name CHAR(20), PRIMARY KEY (ID))");
  std::vector<std::map<std::uint16_t, std::string>> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({{2, "n" + std::to_string(i)}});
  Insert("t", rows);
  // The second statement works on a table that already has ByName from the first, so its rebuild
  // has an index to carry along.
  for (const char* text : {"CREATE INDEX ByName ON t (Name)", "ALTER TABLE t ADD c CHAR(3)"}) {
    SCOPED_TRACE(text);
    // Run makes its statement internally, so the steps are repeated here to set the callback
    // before anything executes. The callback leaves its bool argument alone and just records the
    // percentage in the vector handed over as owner.
    TQueryStatement statement(Directory);
    std::vector<int> percents;
    statement.SetProgressCallback(&percents, [](void* owner, int percent, bool&) {
      static_cast<std::vector<int>*>(owner)->push_back(percent);
    });
    statement.Parse(text);
    ExecuteDefinition(statement, *statement.MasterQuery);
    ASSERT_FALSE(percents.empty());
    // The last report has to be exactly 100; the values before it are not checked.
    EXPECT_EQ(percents.back(), 100);
  }
}

TEST_F(DefinitionTest, AUniqueIndexOverDuplicatesIsRefusedAndTheTableStaysWhole) {
  Run("CREATE TABLE t (ID AUTOINC, Name CHAR(20), PRIMARY KEY (ID))");
  Insert("t", {{{2, "one"}}, {{2, "two"}}, {{2, "one"}}});
  // Records 1 and 3 both hold "one", so building the unique index fails partway through the
  // table's data.
  const EKORVELEngineError error = Failure("CREATE UNIQUE INDEX Once ON t (Name)");
  EXPECT_EQ(error.ErrorCode(), KORVEL_KEYVIOL);
  EXPECT_EQ(error.ErrorIndexName(), "Once");
  EXPECT_EQ(Open("t")->GetIndexCount(), 0);
  EXPECT_EQ(Rows("t"), (std::vector<std::string>{"1|one", "2|two", "3|one"}));
  // The same name can be used at once without UNIQUE, which shows that the refused index left no
  // entry behind.
  Run("CREATE INDEX Once ON t (Name)");
  EXPECT_EQ(Open("t")->GetIndexCount(), 1);
}

TEST_F(DefinitionTest, DropIndexAndDropTable) {
  Run("CREATE TABLE t (a INTEGER, b CHAR(5), PRIMARY KEY (a)); CREATE INDEX ByB ON t (b)");
  const auto before = Files();
  Run("DROP INDEX IF EXISTS t.NoSuch");
  EXPECT_EQ(Files(), before);
  // PRIMARY stands for the primary key, which has no name of its own, and is matched without
  // regard to case, as the next DROP INDEX shows.
  Run("DROP INDEX t.PRIMARY");
  EXPECT_TRUE(Open("t")->GetTable()->IndexFile.NoPrimaryKey());
  Run("DROP INDEX IF EXISTS t.primary");
  // Once the key is gone the same statement is an error, while the form with IF EXISTS just above
  // passes quietly.
  EXPECT_EQ(Failure("DROP INDEX t.PRIMARY").ErrorCode(), KORVEL_INVALIDINDEXNAME);
  Run("DROP INDEX t.byb");
  EXPECT_EQ(Open("t")->GetIndexCount(), 0);
  Run("DROP TABLE t");
  EXPECT_TRUE(Files().empty());
  // Dropping the missing table must not throw: Run catches nothing, so an error would fail the
  // test.
  Run("DROP TABLE IF EXISTS t");
}

}  // namespace
}  // namespace korvel::sql
