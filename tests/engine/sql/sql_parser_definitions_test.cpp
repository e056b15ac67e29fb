/*
 * Checks how the SQL parser reads CREATE, ALTER and DROP statements, without any table being
 * touched. Each text is parsed by a statement object that has no directory, and the filled query
 * is printed as one compact line, which is compared with the expected line. Malformed texts go the
 * same way, but there the detail of the engine error is compared. The printers leave out whatever
 * was not given, so an option that turns up by mistake changes the line and fails the case.
 */
#include "engine/sql/sql_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/sql/query_statement.h"

namespace korvel::sql {
namespace {

// Prints the action first, then the column, so "~c>d t1(20)" is column c redefined as d with type
// 1 and size 20. The rest follows in a fixed order, whatever the order in the SQL text.
std::string PrintField(const TCreateField& f) {
  std::string s = f.IsAdd ? "+" : f.IsRedefine ? "~" : f.IsDrop ? "-" : "";
  s += f.ColumnName;
  if (!f.NewName.empty()) s += ">" + f.NewName;
  // CREATE TABLE numbers its columns from 1, while the ALTER cases expect no number, which means
  // FieldNo is 0 there.
  if (f.FieldNo != 0) s += "#" + std::to_string(f.FieldNo);
  // Keeps "no type written" apart from a type: REDEFINE COLUMN e DESCRIPTION 'x' gives "~e DESC
  // 'x'" without a "t" part.
  if (f.TypeGiven) {
    s += " t" + std::to_string(f.DataType);
    if (f.SubType != 0) s += "/" + std::to_string(f.SubType);
    if (f.Size != 0) s += "(" + std::to_string(f.Size) + ")";
    // DECIMAL(10,2) prints as " t8(10).2", while the second argument of BLOB(10, 2) is a subtype
    // and gives " t3/23(10)".
    if (f.Scale != 0) s += "." + std::to_string(f.Scale);
  }
  if (f.AtPosition != 0) s += " AT " + std::to_string(f.AtPosition);
  // This and the parts below depend on the "given" flags, not on the values, so a clause shows up
  // even when its value equals the default one.
  if (f.DescriptionGiven) s += " DESC '" + f.FieldDescription + "'";
  if (f.RequiredGiven) s += " REQUIRED";
  if (f.DefaultGiven) s += " DEFAULT '" + f.DefaultValue + "'";
  if (f.MinGiven) s += " MIN '" + f.MinValue + "'";
  if (f.MaxGiven) s += " MAX '" + f.MaxValue + "'";
  // In the cases LOWER prints as 1 and UPPER as 2.
  if (f.CharCaseGiven) s += " CASE " + std::to_string(f.CharCase);
  return s;
}

// Prints an index as its name with the columns in parentheses, then its options. A primary key has
// nothing before the parenthesis, even when the SQL names it: CONSTRAINT pk ... PRIMARY KEY (a,
// "b") gives "(a,b)".
std::string PrintIndex(const TCreateIndex& index) {
  std::string s = index.IsAdd ? "+" : index.IsRedefine ? "~" : index.IsDrop ? "-" : "";
  s += index.IndexName + "(";
  for (std::size_t i = 0; i < index.IndexColumns.size(); ++i) {
    s += (i > 0 ? "," : "") + index.IndexColumns[i];
  }
  s += ")";
  if (index.Unique) s += " UNIQUE";
  // An ascending index prints nothing here, so ASC and no direction at all look the same.
  if (index.Descending) s += " DESC";
  if (index.CaseInsensitive) s += " NOCASE";
  // COMPRESS DUPBYTE prints as " C1" and COMPRESS FULL as " C3"; without a COMPRESS clause the
  // part is missing.
  if (index.Compression != icNone) s += " C" + std::to_string(index.Compression);
  return s;
}

// Serves all the definition statements at once, since they fill the same query type. Each part is
// printed only if the statement set it, and the expected lines in the tests rely on this order of
// parts.
std::string PrintDefinition(const TDataQuery& q) {
  std::string s(StatementKindName(q.StatementKind));
  // Puts the space in front of the part, which works because the statement kind always stands
  // first.
  auto add = [&](const std::string& part) { s += " " + part; };
  if (q.IfNotExists) add("IF NOT EXISTS");
  if (q.IfExists) add("IF EXISTS");
  // Every definition statement keeps its table in IntoTable, DROP and ALTER included, and has no
  // entry in the source tables printed here.
  add((q.IntoMemory ? "MEMORY " : "") + q.IntoTable);
  for (const TCreateField& f : q.CreateFields) add("[" + PrintField(f) + "]");
  for (const TCreateIndex& i : q.CreateIndexes) add("{" + PrintIndex(i) + "}");
  if (q.TextIndex) add("TEXT " + PrintIndex(*q.TextIndex));
  // The angle brackets show where each word ends. The constants 'a an  ' and 'the' are joined
  // before they are split, and the double space makes no empty word, so the result is
  // <a><an><the>.
  if (q.StopWordsGiven) {
    std::string words;
    for (const std::string& w : q.StopWords) words += "<" + w + ">";
    add("STOP " + words);
  }
  // Lists the members of the set by character code, so the order and any repeats in the SQL
  // literal are lost. An expected text must be sorted by code, as '-_' is: 45 comes before 95.
  auto chars = [](const TCharSet& set) {
    std::string text;
    for (int c = 0; c < 256; ++c) {
      if (set.test(static_cast<std::size_t>(c))) text += static_cast<char>(c);
    }
    return text;
  };
  if (q.SpaceCharsGiven) add("SPACE '" + chars(q.SpaceChars) + "'");
  if (q.IncludeCharsGiven) add("INCLUDE '" + chars(q.IncludeChars) + "'");
  if (q.DescriptionGiven) add("DESCRIPTION '" + q.Description + "'");
  if (q.BlobBlockSizeGiven) add("BLOCK " + std::to_string(q.BlobBlockSize));
  if (q.LanguageGiven) add("LANG " + std::to_string(q.LanguageId));
  if (q.EncryptionGiven) add("PASSWORD '" + q.ResultPassword + "'");
  // MAJOR is printed before MINOR although the SQL may give them the other way round, as one of
  // the cases does.
  if (q.UserMajorVersionGiven) add("MAJOR " + std::to_string(q.UserMajorVersion));
  if (q.UserMinorVersionGiven) add("MINOR " + std::to_string(q.UserMinorVersion));
  if (q.LastAutoIncGiven) add("LAST " + std::to_string(q.LastAutoInc));
  if (q.NoBackup) add("NOBACKUP");
  // Filled by DROP INDEX only in these cases; CREATE INDEX shows its index in braces instead.
  if (!q.DropIndexName.empty()) add("INDEX " + q.DropIndexName);
  return s;
}

// Parsing works with a null directory, as no table is opened. The query belongs to the statement,
// so it is printed before the statement goes out of scope.
std::string Parse(const std::string& text) {
  TQueryStatement statement(nullptr);
  statement.Parse(text);
  return PrintDefinition(*statement.MasterQuery);
}

// Returns the detail of the parse error, or an empty text if parsing succeeds. No expected message
// in the table is empty, so a text that parses by mistake fails its case.
std::string ParseError(const std::string& text) {
  TQueryStatement statement(nullptr);
  try {
    statement.Parse(text);
  } catch (const EKORVELEngineError& error) {
    // Does not stop the test, so a wrong code and a wrong message are both reported.
    EXPECT_EQ(error.ErrorCode(), KORVEL_SQLPARSE);
    return error.ErrorDetail();
  }
  return {};
}

// Used by both tests: Result is the printed definition in one and the error detail in the other.
struct TCase {
  const char* Text;
  const char* Result;
};

// The cases cover the clauses in the order the parser accepts them. The ones to know before
// changing the grammar: the optional words COLUMN and CONSTRAINT leave no trace in the result,
// TEXT INDEX and the table options follow the columns without a comma, and the two USER VERSION
// clauses may come in either order.
TEST(SqlParserDefinitionsTest, DefinitionStatementsGiveTheirShapes) {
  // In the expected lines, square brackets hold a column and braces hold an index. "{-()}" is a
  // dropped primary key, which has neither a name nor columns. In DROP INDEX the last part after
  // the dot is the index and everything before it the table, with any directory kept:
  // "C:\DATA"\t.ByName gives table C:\DATA\t and index ByName.
  const std::vector<TCase> cases = {
      {"CREATE TABLE IF NOT EXISTS t (a INTEGER)", "CREATE TABLE IF NOT EXISTS t [a#1 t6]"},
      {"CREATE TABLE MEMORY Dir\\t (\"a b\" VARCHAR(20) DESCRIPTION 'Name' NOT NULL "
       "DEFAULT 'x' MINIMUM 'a' MAX 'z' CHARCASE UPPER, [c] DECIMAL(10,2), d BLOB(10, 2), "
       "e AUTOINC, f MEMO CHARCASE LOWER)",
       "CREATE TABLE MEMORY Dir\\t [a b#1 t1(20) DESC 'Name' REQUIRED DEFAULT 'x' MIN 'a' MAX "
       "'z' CASE 2] [c#2 t8(10).2] [d#3 t3/23(10)] [e#4 t6/29] [f#5 t3/22 CASE 1]"},
      {"CREATE TABLE t (a INTEGER, b DATE, CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY "
       "(a, \"b\") COMPRESS FULL)",
       "CREATE TABLE t [a#1 t6] [b#2 t2] {(a,b) UNIQUE DESC NOCASE C3}"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY (a) TEXT INDEX (a, [b]) STOP WORDS 'a an  ' || "
       "'the' SPACE CHARS '-_' INCLUDE CHARS 'x' DESCRIPTION 'Tab' BLOB BLOCK SIZE 1024 "
       "LANGUAGE 'Russian' ENCRYPTED WITH 'pw' USER MINOR VERSION 3 USER MAJOR VERSION 2 "
       "LAST AUTOINC -5)",
       "CREATE TABLE t [a#1 t6] {(a)} TEXT (a,b) STOP <a><an><the> SPACE '-_' INCLUDE 'x' "
       "DESCRIPTION 'Tab' BLOCK 1024 LANG 1049 PASSWORD 'pw' MAJOR 2 MINOR 3 LAST -5"},
      {"CREATE TABLE t (a CHAR(5) DEFAULT '-1');", "CREATE TABLE t [a#1 t1(5) DEFAULT '-1']"},
      {"CREATE UNIQUE DESC NOCASE INDEX IF NOT EXISTS ByName ON t (Name, 'Code') "
       "COMPRESS DUPBYTE",
       "CREATE INDEX IF NOT EXISTS t {ByName(Name,Code) UNIQUE DESC NOCASE C1}"},
      {"CREATE ASC INDEX i ON MEMORY t (a)", "CREATE INDEX MEMORY t {i(a)}"},
      {"ALTER TABLE t ADD c CHAR(10) AT 1 NOT NULL, REDEFINE c d CHAR(20), "
       "REDEFINE COLUMN e DESCRIPTION 'x', REDEFINE f INTEGER AT 2, DROP x, DROP COLUMN y, "
       "DROP PRIMARY KEY, ADD PRIMARY KEY (a), REDEFINE CONSTRAINT k PRIMARY KEY (b) "
       "ENCRYPTED WITH '' NOBACKUP",
       "ALTER TABLE t [+c t1(10) AT 1 REQUIRED] [~c>d t1(20)] [~e DESC 'x'] [~f t6 AT 2] [-x] "
       "[-y] {-()} {+(a)} {~(b)} PASSWORD '' NOBACKUP"},
      {"ALTER TABLE t DROP CONSTRAINT k PRIMARY KEY", "ALTER TABLE t {-()}"},
      {"DROP TABLE IF EXISTS MEMORY t", "DROP TABLE IF EXISTS MEMORY t"},
      {"DROP TABLE \"C:\\DATA\\t\"", "DROP TABLE C:\\DATA\\t"},
      {"DROP INDEX t.PRIMARY", "DROP INDEX t INDEX PRIMARY"},
      {"DROP INDEX IF EXISTS \"C:\\DATA\"\\t.ByName", "DROP INDEX IF EXISTS C:\\DATA\\t INDEX ByName"},
      {"DROP INDEX MEMORY [t].\"By Name\"", "DROP INDEX MEMORY t INDEX By Name"},
  };
  for (const TCase& c : cases) {
    // Adds the SQL text to a failure message, since all cases fail on the same line.
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Parse(c.Text), c.Result);
  }
}

// Each text breaks off at one point, and the message must name the clause and the symbol found
// there. At the end of the text that symbol is empty, as in ALTER TABLE t ADD c.
TEST(SqlParserDefinitionsTest, MalformedDefinitionsGiveTheirMessages) {
  // Some messages name the end of a list rather than the clause at fault, because the parser stops
  // at what it can't take there. NOT NULL after DEFAULT is such a case: it has to stand before it,
  // so the column ends at NOT and a right parenthesis is expected. NOBACKUP in CREATE TABLE and a
  // second USER MAJOR VERSION fail the same way. DROP x INTEGER AT 1 gets past the type and fails
  // only at AT.
  const std::vector<TCase> cases = {
      {"CREATE TABLE t (a INTEGER, b CHAR(20) DEFAULT 'x' NOT NULL)",
       "Right parentheses expected after CREATE TABLE statement, instead found 'NOT'"},
      {"CREATE TABLE t (a INTEGER DEFAULT -1)",
       "Right parentheses expected after CREATE TABLE statement, instead found '1'"},
      {"CREATE TABLE t (a INTEGER) x", "End of CREATE TABLE statement expected, instead found 'x'"},
      {"CREATE TABLE t (a CHAR)",
       "Left parentheses expected after CHAR data type, instead found ')' in table column"},
      {"CREATE TABLE t (a CHAR(300))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in table "
       "column"},
      {"CREATE TABLE t (a BLOB(1, 4))",
       "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in table column"},
      {"CREATE TABLE t (a FOO)", "SQL data type keyword expected, instead found 'FOO' in table column"},
      {"CREATE TABLE t ('' INTEGER)", "Table column name is empty"},
      {"CREATE TABLE t (? INTEGER)", "Parameters are not allowed in table column"},
      {"CREATE TABLE t (a INTEGER NOT 1)", "NULL keyword expected after NOT keyword, instead found '1'"},
      {"CREATE TABLE t (a CHAR(2) CHARCASE MIXED)",
       "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'MIXED'"},
      {"CREATE TABLE t a INTEGER",
       "Left parentheses expected before list of table columns, instead found 'a'"},
      {"CREATE TABLE (a INTEGER)",
       "Table name expected after CREATE TABLE keywords, instead found '('"},
      {"CREATE TABLE IF t (a INTEGER)", "NOT keyword expected after IF keyword, instead found 't'"},
      {"CREATE TABLE IF NOT t (a INTEGER)",
       "EXISTS keyword expected after NOT keyword, instead found 't'"},
      {"CREATE TABLE t (a INTEGER, UNIQUE KEY (a))", "PRIMARY keyword expected, instead found 'KEY'"},
      {"CREATE TABLE t (a INTEGER, PRIMARY (a))",
       "KEY keyword expected after PRIMARY keyword, instead found '('"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY a)", "Left parentheses expected, instead found 'a'"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a b))",
       "Right parentheses expected, instead found 'b'"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (t.a))",
       "Invalid use of table correlation name 't' specified in indexed columns"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (''))", "Index column name is empty"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS ALL)",
       "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found "
       "'ALL'"},
      {"CREATE TABLE t (a INTEGER TEXT (a))",
       "INDEX keyword expected after TEXT keyword, instead found '('"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX a)",
       "Left parentheses expected after TEXTINDEX keyword, instead found 'a'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a b))",
       "Right parentheses expected after TEXT INDEX clause, instead found 'b'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP 'x')",
       "WORDS keyword expected after STOP keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS '')", "Stop words are empty"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS 'x' || a)",
       "Unknown or unexpected symbol 'a' found in stop words"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) STOP WORDS 'x' = 1)",
       "Right parentheses expected after CREATE TABLE statement, instead found '='"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE CHARS 1 + 'x')",
       "Type mismatch between constant '1' and constant 'x' in character set"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE 'x')",
       "CHARS keyword expected after SPACE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) INCLUDE 'x')",
       "CHARS keyword expected after INCLUDE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER TEXT INDEX (a) SPACE CHARS '')", "Character set is empty"},
      {"CREATE TABLE t (a INTEGER BLOB SIZE 1)",
       "BLOCK keyword expected after BLOB keyword, instead found 'SIZE'"},
      {"CREATE TABLE t (a INTEGER BLOB BLOCK 1)",
       "SIZE keyword expected after BLOCK keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER BLOB BLOCK SIZE x)",
       "Integer value expected after SIZE keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER LANGUAGE 'Elvish')",
       "Invalid language constant 'Elvish' specified after LANGUAGE keyword"},
      {"CREATE TABLE t (a INTEGER ENCRYPTED 'x')",
       "WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER USER VERSION 1)",
       "MAJOR or MINOR keyword expected after USER keyword, instead found 'VERSION'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR 1)",
       "VERSION keyword expected after MAJOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER USER MINOR 1)",
       "VERSION keyword expected after MINOR keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR VERSION x)",
       "Integer value expected after VERSION keyword, instead found 'x'"},
      {"CREATE TABLE t (a INTEGER USER MAJOR VERSION 1 USER MINOR VERSION 1 USER MAJOR "
       "VERSION 2)",
       "Right parentheses expected after CREATE TABLE statement, instead found 'USER'"},
      {"CREATE TABLE t (a INTEGER LAST 1)",
       "AUTOINC keyword expected after LAST keyword, instead found '1'"},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC 'x')", "Next auto-increment number is empty"},
      {"CREATE TABLE t (a INTEGER LAST AUTOINC ?)",
       "Parameters are not allowed in next auto-increment number"},
      {"CREATE TABLE t (a INTEGER NOBACKUP)",
       "Right parentheses expected after CREATE TABLE statement, instead found 'NOBACKUP'"},
      {"CREATE INDEX ByName ON t (t.Name)",
       "Invalid use of table correlation name 't' specified in indexed columns"},
      {"CREATE UNIQUE ByName ON t (a)", "INDEX keyword expected, instead found 'ByName'"},
      {"CREATE INDEX 1 ON t (a)", "Index name expected after INDEX keyword, instead found '1'"},
      {"CREATE INDEX i t (a)", "ON keyword expected after index name, instead found 't'"},
      {"CREATE INDEX i ON 1 (a)", "Table name expected after ON keyword, instead found '1'"},
      {"CREATE INDEX i ON t (?)", "Parameters are not allowed in index column"},
      {"ALTER TABLE 1", "Table name expected after ALTER TABLE keywords, instead found '1'"},
      {"ALTER TABLE t ADD c", "SQL data type keyword expected, instead found '' in table column"},
      {"ALTER TABLE t ADD c INTEGER AT x",
       "Integer value expected after AT keyword, instead found 'x'"},
      {"ALTER TABLE t DROP CONSTRAINT k KEY", "PRIMARY keyword expected, instead found 'KEY'"},
      {"ALTER TABLE t DROP x INTEGER AT 1", "End of ALTER TABLE statement expected, instead found 'AT'"},
      {"DROP TABLE IF t", "EXISTS keyword expected after IF keyword, instead found 't'"},
      {"DROP TABLE 1", "Table name expected after DROP TABLE keywords, instead found '1'"},
      {"DROP TABLE t x", "End of DROP TABLE statement expected, instead found 'x'"},
      {"DROP INDEX 1", "Table name expected after DROP INDEX keywords, instead found '1'"},
      {"DROP INDEX ByName", "Table name expected after DROP INDEX keywords, instead found 'ByName'"},
      {"DROP INDEX ''", "Index name expression is empty"},
      {"DROP INDEX t.i x", "End of DROP INDEX statement expected, instead found 'x'"},
      {"DROP INDEX d\\1", "Table name expected after DROP INDEX keywords, instead found '1'"},
  };
  // Each case makes its own statement in ParseError, so an error in one leaves nothing behind for
  // the next.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ParseError(c.Text), c.Result);
  }
}

}  // namespace
}  // namespace korvel::sql
