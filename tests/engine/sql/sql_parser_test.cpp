/*
 * Checks the parser's reading of SELECT, INSERT, UPDATE, DELETE and transaction statements. The
 * first tests run tables of SQL texts through a printer that writes the filled query as one line,
 * or through a helper that catches the parse error. The later ones look straight at what a
 * statement holds after parsing: its list of queries and their links, its parameters, the marks on
 * join conditions, and the expression nodes it takes from a shared pool. All statements are made
 * without a directory, so nothing is executed.
 */
#include "engine/sql/sql_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/sql/query_statement.h"
#include "tree_printer.h"

namespace korvel::sql {
namespace {

using testing::PrintTree;

// The code is the index into the names, so their order must follow the ak constants. Codes of 7
// and above give "?" instead of reading past the array.
const char* AggregateName(std::uint8_t aggregate) {
  static const char* const names[] = {"", "SUM", "RUNSUM", "MIN", "MAX", "AVG", "COUNT"};
  return aggregate < 7 ? names[aggregate] : "?";
}

std::string PrintItem(const TGroupByField& item) {
  // A number other than 0 means the item was given by position, so GROUP BY a, t.b, 2 prints as
  // "a, t.b, #2".
  if (item.ColumnNumber != 0) return "#" + std::to_string(item.ColumnNumber);
  return item.TableName.empty() ? item.ColumnName : item.TableName + "." + item.ColumnName;
}

// A compact form of what the parser filled: only the parts that differ from a fresh query.
std::string PrintQuery(const TDataQuery& q) {
  // Starts empty and stays so for a query with nothing set, which is why a plain COMMIT prints
  // only its kind.
  std::string s;
  // Puts a space between parts only, so the line never starts with one.
  auto add = [&](const std::string& part) {
    if (!s.empty()) s += ' ';
    s += part;
  };
  if (q.InParentheses) add("()");
  if (q.Distinct) add("DISTINCT");
  if (q.SelectStar) add("STAR");
  if (!q.ResultFields.empty()) {
    std::string cols;
    for (const auto& f : q.ResultFields) {
      if (!cols.empty()) cols += ", ";
      // An expression is shown by its source text in braces, a column by its name. The text comes
      // without line breaks, so a, +, b on three lines give {a+b}.
      std::string item = f->IsExpression ? "{" + f->ExpressionText + "}"
                         : f->TableName.empty() ? f->ColumnName
                                                : f->TableName + "." + f->ColumnName;
      // An aggregate of a bare column keeps just the column, as in "SUM:a". With a calculation
      // inside, the whole call is the text, as in "AVG:{AVG(a * 2)}".
      if (f->Aggregate != akNone) item = std::string(AggregateName(f->Aggregate)) + ":" + item;
      // A plain column gets its own name when no alias is written, hence "a AS a". Expressions,
      // aggregates and stars without an alias have none.
      if (!f->DisplayName.empty()) item += " AS " + f->DisplayName;
      cols += item;
    }
    add("[" + cols + "]");
  }
  // MEMORY may stand without a name. The line then has two spaces before FROM, one from "MEMORY "
  // and one from the separator, and the expected text has them too.
  if (!q.IntoTable.empty() || q.IntoMemory) {
    add(std::string("INTO ") + (q.IntoMemory ? "MEMORY " : "") + q.IntoTable);
  }
  if (!q.SourceTables.empty()) {
    std::string from;
    for (const auto& t : q.SourceTables) {
      if (!from.empty()) from += ", ";
      // The bar parts the directory from the table: "C:/DATA/items.dat" prints as C:\DATA|items,
      // with the slashes turned and the extension gone.
      if (!t->DatabaseName.empty()) from += t->DatabaseName + "|";
      from += t->TableName;
      if (t->CorrelationName != t->TableName) from += " " + t->CorrelationName;
      // The position of the table in the SQL text, counted from 0. It differs from the place in
      // the list after a RIGHT JOIN: t1 RIGHT JOIN t2 prints "t2#1, t1#0".
      from += "#" + std::to_string(t->NamedOrder);
    }
    add("FROM " + from);
  }
  if (q.MultipleTables) add("MULTI");
  // ON conditions end up in the same tree as WHERE, joined by AND, so a join without a WHERE
  // clause prints one as well.
  if (q.Condition) add("WHERE " + PrintTree(q.Condition.get()));
  if (!q.GroupBy.empty()) {
    std::string g;
    for (const auto& item : q.GroupBy) g += (g.empty() ? "" : ", ") + PrintItem(item);
    add("GROUP " + g);
  }
  if (q.Having) add("HAVING " + PrintTree(q.Having.get()));
  if (!q.OrderBy.empty()) {
    std::string o;
    for (const auto& item : q.OrderBy) {
      o += (o.empty() ? "" : ", ") + PrintItem(item) + (item.Descending ? " DESC" : "");
    }
    // NOCASE is one flag for the whole ORDER BY, while DESC belongs to a single item.
    add("ORDER " + o + (q.OrderNoCase ? " NOCASE" : ""));
  }
  // -1 stands for no TOP clause.
  if (q.TopCount != -1) add("TOP " + std::to_string(q.TopCount));
  if (q.WithLocks) add("LOCKS");
  if (q.LanguageGiven) add("LANG " + std::to_string(q.LanguageId));
  if (q.SortGiven) add("SORT " + std::to_string(q.SortId));
  if (q.EncryptResult) add("PASSWORD " + q.ResultPassword);
  if (q.NoJoinOptimize) add("NOJOINOPTIMIZE");
  if (q.NoAutoInc) add("NOAUTOINC");
  if (q.CommitIntervalGiven) add("INTERVAL " + std::to_string(q.CommitInterval));
  if (q.CommitFlush) add("FLUSH");
  // An INSERT without a column list shows up as the single column "*".
  if (!q.UpdateFields.empty()) {
    std::string u;
    for (const auto& f : q.UpdateFields) {
      u += (u.empty() ? "" : ", ") +
           (f.TableName.empty() ? f.ColumnName : f.TableName + "." + f.ColumnName);
    }
    add("COLS " + u);
  }
  // Values match the columns by position: SET a = 1, 'b' = b + ? gives "COLS a, b VALUES i:1, (b +
  // ?)".
  if (!q.UpdateValues.empty()) {
    std::string v;
    for (const auto& value : q.UpdateValues) {
      v += (v.empty() ? "" : ", ") + PrintTree(value.ValueExpression.get());
    }
    add("VALUES " + v);
  }
  // The angle brackets show which options belong to the inner SELECT. NOAUTOINC and COMMIT written
  // after it still go to the INSERT and are printed outside.
  if (q.InsertQuery != nullptr) add("<" + PrintQuery(*q.InsertQuery) + ">");
  if (q.UnionNext != nullptr) {
    // Calls itself once for each further query of the chain, and the UNION ALL flag is read from
    // the query before the keyword. A very long chain would make the calls just as deep, so the
    // test with thousands of unions does not print.
    add(std::string(q.UnionAll ? "UNION ALL " : "UNION ") + PrintQuery(*q.UnionNext));
  }
  return s;
}

std::string Parse(const std::string& text) {
  TQueryStatement statement(nullptr);
  statement.Parse(text);
  // The space after the kind is always added, so "ROLLBACK WORK" gives "ROLLBACK " with a space at
  // the end.
  return std::string(StatementKindName(statement.StatementKind)) + " " +
         PrintQuery(*statement.MasterQuery);
}

// A Code of 0 means that no error was raised.
struct TError {
  TEngineErrorCode Code = 0;
  std::string Detail;
  std::string Table;
};

TError ParseError(const std::string& text) {
  TQueryStatement statement(nullptr);
  try {
    // The loop after this line goes on through all statements of the text, so an error behind a
    // semicolon is found too, as in "SELECT a FROM t; DELETE FROM u x y".
    statement.Parse(text);
    while (statement.HasNextStatement()) statement.ParseNextStatement();
  } catch (const EKORVELEngineError& error) {
    return {error.ErrorCode(), error.ErrorDetail(), error.ErrorTableName()};
  }
  return {};
}

struct TCase {
  const char* Text;
  const char* Shape;
};

// Besides the plain clauses, the cases fix how table names split into directory and table, how
// joins are rewritten, and to which query a trailing clause belongs.
TEST(SqlParserTest, SelectStatementsGiveTheirShapes) {
  // Joins fold to the left: each ON condition is ANDed to the ones before, and WHERE comes last at
  // the top. ORDER BY and TOP after the last SELECT of a UNION belong to the first query, so they
  // are printed before "UNION ALL". In alias lists only the last part counts, so AS [x].y gives y.
  const std::vector<TCase> cases = {
      {"select * from Items where Name like 'A%'",
       "SELECT STAR [*] FROM Items#0 WHERE LIKE(Name, s:'A%')"},
      {"SELECT a FROM t;", "SELECT [a AS a] FROM t#0"},
      {"SELECT ALL DISTINCT a, t.b FROM t", "SELECT DISTINCT [a AS a, t.b AS b] FROM t#0"},
      {"SELECT Name N FROM Items I", "SELECT [Name AS N] FROM Items I#0"},
      {"SELECT Name AS \"Full name\" FROM Items", "SELECT [Name AS Full name] FROM Items#0"},
      {"SELECT Name AS [x].y FROM Items", "SELECT [Name AS y] FROM Items#0"},
      {"SELECT t.* FROM t", "SELECT [t.*] FROM t#0"},
      {"SELECT a + 1, UPPER(b) FROM t",
       "SELECT [{a + 1}, {UPPER(b)}] FROM t#0"},
      {"SELECT COUNT(*), SUM(a), AVG(a * 2) Mean, RUNSUM(b), MIN(c), MAX(d) FROM t",
       "SELECT [COUNT:*, SUM:a, AVG:{AVG(a * 2)} AS Mean, RUNSUM:b, MIN:c, MAX:d] FROM t#0"},
      {"SELECT a\r\n+\nb FROM t", "SELECT [{a+b}] FROM t#0"},
      {"SELECT a FROM t1 RIGHT JOIN t2 ON t1.k = t2.k",
       "SELECT [a AS a] FROM t2#1, t1#0 MULTI WHERE (t1.k = t2.k)"},
      {"SELECT a FROM t1 LEFT OUTER JOIN t2 ON t1.k = t2.k INNER JOIN t3 x ON x.k = t1.k "
       "WHERE a > 1",
       "SELECT [a AS a] FROM t1#0, t2#1, t3 x#2 MULTI WHERE (((t1.k = t2.k) AND (x.k = t1.k)) "
       "AND (a > i:1))"},
      {"SELECT a FROM (t1 JOIN t2 ON t1.k = t2.k)",
       "SELECT [a AS a] FROM t1#0, t2#1 MULTI WHERE (t1.k = t2.k)"},
      {"SELECT a FROM ((t1 JOIN t2 ON t1.k = t2.k) JOIN t3 ON t3.k = t2.k)",
       "SELECT [a AS a] FROM t1#0, t2#1, t3#2 MULTI WHERE ((t1.k = t2.k) AND (t3.k = t2.k))"},
      {"SELECT a FROM x, x x2", "SELECT [a AS a] FROM x#0, x x2#1 MULTI"},
      {"SELECT a FROM \"C:\\DATA\\ITEMS.DAT\"", "SELECT [a AS a] FROM C:\\DATA|ITEMS#0"},
      {"SELECT a FROM \"C:/DATA/items.dat\" i", "SELECT [a AS a] FROM C:\\DATA|items i#0"},
      {"SELECT a FROM \"C:ITEMS\"", "SELECT [a AS a] FROM C:|ITEMS#0"},
      {"SELECT a FROM DATA\\Items", "SELECT [a AS a] FROM DATA|Items#0"},
      {"SELECT a FROM MEMORY Work", "SELECT [a AS a] FROM Memory|Work#0"},
      {"SELECT a FROM t AS \"my t\"", "SELECT [a AS a] FROM t my t#0"},
      {"SELECT a FROM t NOAUTOINC", "SELECT [a AS a] FROM t NOAUTOINC#0"},
      {"SELECT a, COUNT(b) FROM t GROUP BY a, t.b, 2 HAVING COUNT(b) > 1",
       "SELECT [a AS a, COUNT:b] FROM t#0 GROUP a, t.b, #2 HAVING (COUNT(b) > i:1)"},
      {"SELECT a FROM t ORDER BY a DESC, [t].\"b\" ASCENDING, 1 DESCENDING NOCASE",
       "SELECT [a AS a] FROM t#0 ORDER a DESC, t.b, #1 DESC NOCASE"},
      {"SELECT a FROM t TOP 10 WITH LOCKS LANGUAGE 'German (Austrian)' "
       "SORT 'German Phone Book Order' ENCRYPTED WITH 'pw' NOJOINOPTIMIZE",
       "SELECT [a AS a] FROM t#0 TOP 10 LOCKS LANG 3079 SORT 1 PASSWORD pw NOJOINOPTIMIZE"},
      {"SELECT a FROM t ENCRYPTED WITH ''", "SELECT [a AS a] FROM t#0"},
      {"SELECT a INTO Result FROM t", "SELECT [a AS a] INTO Result FROM t#0"},
      {"SELECT a INTO Dir\\Result FROM t", "SELECT [a AS a] INTO Dir\\Result FROM t#0"},
      {"SELECT a INTO MEMORY Work FROM t", "SELECT [a AS a] INTO MEMORY Work FROM t#0"},
      {"SELECT a INTO MEMORY FROM t", "SELECT [a AS a] INTO MEMORY  FROM t#0"},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 1) AND e = 2",
       "SELECT [a AS a] FROM t#0 WHERE (IN(b, SELECT) AND (e = i:2))"},
      {"(SELECT a FROM t)", "SELECT () [a AS a] FROM t#0"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 TOP 5",
       "SELECT [a AS a] FROM t#0 ORDER #1 TOP 5 UNION ALL [a AS a] FROM u#0"},
      {"(SELECT a FROM t) UNION (SELECT b FROM u) UNION SELECT c FROM v",
       "SELECT () [a AS a] FROM t#0 UNION () [b AS b] FROM u#0 UNION [c AS c] FROM v#0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Parse(c.Text), c.Shape);
  }
}

// The table being changed is kept as source table 0, so INSERT and UPDATE also print a FROM part.
TEST(SqlParserTest, ChangingAndTransactionStatementsGiveTheirShapes) {
  // In UPDATE, the first table of the FROM clause is the target again and must not be listed
  // twice: UPDATE t ... FROM t, u gives "t#0, u#1". The optional word WORK leaves no trace, and
  // for a transaction statement the flush flag is the only part printed.
  const std::vector<TCase> cases = {
      {"INSERT INTO t VALUES (1, 'a')", "INSERT FROM t#0 COLS * VALUES i:1, s:'a'"},
      {"INSERT INTO t (a, b) VALUES (?, ?)", "INSERT FROM t#0 COLS a, b VALUES ?, ?"},
      {"INSERT INTO t ('a', t.b) VALUES (1, 2)", "INSERT FROM t#0 COLS a, t.b VALUES i:1, i:2"},
      {"INSERT INTO t SELECT * FROM u", "INSERT FROM t#0 COLS * <STAR [*] FROM u#0>"},
      {"INSERT INTO t (SELECT * FROM u)", "INSERT FROM t#0 COLS * <() STAR [*] FROM u#0>"},
      {"INSERT INTO t (a) SELECT b FROM u NOAUTOINC COMMIT INTERVAL 100 FLUSH",
       "INSERT FROM t#0 NOAUTOINC INTERVAL 100 FLUSH COLS a <[b AS b] FROM u#0>"},
      {"INSERT INTO t SELECT b FROM u x COMMIT FLUSH",
       "INSERT FROM t#0 FLUSH COLS * <[b AS b] FROM u x#0>"},
      {"INSERT INTO MEMORY \"Work.dat\" w VALUES (1)",
       "INSERT FROM Memory|Work w#0 COLS * VALUES i:1"},
      {"UPDATE t SET a = 1, 'b' = b + ?", "UPDATE FROM t#0 COLS a, b VALUES i:1, (b + ?)"},
      {"UPDATE t SET a = u.b FROM t, u WHERE t.k = u.k",
       "UPDATE FROM t#0, u#1 MULTI WHERE (t.k = u.k) COLS a VALUES u.b"},
      {"UPDATE t AS x SET x.a = 1 FROM t x JOIN u ON x.k = u.k NOAUTOINC COMMIT FLUSH "
       "NOJOINOPTIMIZE",
       "UPDATE FROM t x#0, u#1 MULTI WHERE (x.k = u.k) NOJOINOPTIMIZE NOAUTOINC FLUSH COLS x.a "
       "VALUES i:1"},
      {"DELETE FROM t WHERE a = 1 COMMIT INTERVAL 5 NOJOINOPTIMIZE",
       "DELETE FROM t#0 WHERE (a = i:1) NOJOINOPTIMIZE INTERVAL 5"},
      {"DELETE FROM t x LEFT JOIN u ON x.k = u.k",
       "DELETE FROM t x#0, u#1 MULTI WHERE (x.k = u.k)"},
      {"START TRANSACTION", "START TRANSACTION "},
      {"ROLLBACK WORK", "ROLLBACK "},
      {"rollback;", "ROLLBACK "},
      {"COMMIT WORK FLUSH", "COMMIT FLUSH"},
      {"COMMIT", "COMMIT "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Parse(c.Text), c.Shape);
  }
}

// The expected texts are exact down to the spacing, as in "VALUES or SELECT  keyword" with its two
// spaces. An empty pair of quotes after "found" means the text ended there.
TEST(SqlParserTest, MalformedStatementsGiveTheirMessages) {
  // An unknown word after a table is often taken as its alias, so the error comes one symbol
  // later: in UPDATE t a = 1 the symbol found is '=', and in DELETE FROM t ORDER BY a it is 'BY'.
  // Aliases are compared without regard to case, so y X clashes with x. A sort order must fit the
  // language, and 99999999999 is too large to be a column number.
  const std::vector<TCase> cases = {
      {"", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead "
           "found ''"},
      {"FETCH a", "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, "
                  "instead found 'FETCH'"},
      {"(UPDATE t", "SELECT keyword expected, instead found 'UPDATE'"},
      {"CREATE VIEW v", "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE "
                        "keyword expected, instead found 'VIEW'"},
      {"ALTER INDEX i", "TABLE keyword expected, instead found 'INDEX'"},
      {"DROP VIEW v", "TABLE or INDEX keyword expected, instead found 'VIEW'"},
      {"START WORK", "TRANSACTION keyword expected, instead found 'WORK'"},
      {"SELECT a FROM t x y", "End of SELECT statement expected, instead found 'y'"},
      {"SELECT a FROM t RANGE", "End of SELECT statement expected, instead found 'RANGE'"},
      {"ROLLBACK TRANSACTION", "End of ROLLBACK statement expected, instead found 'TRANSACTION'"},
      {"SELECT a FROM t; DELETE FROM u x y",
       "End of DELETE statement expected, instead found 'y'"},
      {"SELECT a", "FROM keyword expected, instead found ''"},
      {"SELECT a AS 1 FROM t", "Symbol or string expected after AS keyword, instead found '1'"},
      {"SELECT a b.( FROM t",
       "Symbol or string expected after table correlation name, instead found '('"},
      {"SELECT ? FROM t", "Parameters are not allowed in source column expression"},
      {"SELECT a FROM t WHERE", "Unknown or unexpected symbol '' found in WHERE or JOIN clause"},
      {"SELECT a FROM t HAVING ? = 1", "Parameters are not allowed in HAVING clause"},
      {"SELECT a FROM t1 JOIN t2 ON a IN (SELECT b FROM u)",
       "Sub-select queries are not allowed in WHERE or JOIN clause"},
      {"SELECT SUM(SUM(a)) FROM t", "Aggregate functions cannot be nested"},
      {"SELECT a + SUM(b) FROM t", "Aggregate functions cannot be used within expressions"},
      {"SELECT a FROM t WHERE b IN (SELECT c INTO x FROM u)",
       "The INTO clause can only be used with the master query"},
      {"SELECT a INTO 5 FROM t", "Result table name expected in INTO clause, instead found '5'"},
      {"SELECT a FROM 5", "Table name expected after FROM keyword, instead found '5'"},
      {"SELECT a FROM [t]", "Table name expected after FROM keyword, instead found 't'"},
      {"SELECT a FROM d\\", "Table name expected after FROM keyword, instead found ''"},
      {"SELECT a FROM t AS [x]", "Symbol or string expected after AS keyword, instead found 'x'"},
      {"SELECT a FROM x, x", "Duplicate table correlation name 'x' found in source tables"},
      {"SELECT a FROM x, y X", "Duplicate table correlation name 'X' found in source tables"},
      {"SELECT a FROM t INNER u", "JOIN keyword expected after INNER keyword, instead found 'u'"},
      {"SELECT a FROM t LEFT OUTER u",
       "JOIN keyword expected after LEFT or OUTER keyword, instead found 'u'"},
      {"SELECT a FROM t RIGHT u",
       "JOIN keyword expected after RIGHT or OUTER keyword, instead found 'u'"},
      {"SELECT a FROM t JOIN 1", "Table name expected after JOIN keyword, instead found '1'"},
      {"SELECT a FROM t JOIN u x WHERE", "ON keyword expected in JOIN clause, instead found 'WHERE'"},
      {"SELECT a FROM t JOIN u ON t.k = u.k)", "Mismatched join parentheses"},
      {"SELECT a FROM (t JOIN u ON t.k = u.k", "Mismatched join parentheses"},
      {"SELECT a FROM t1 FULL JOIN t2 ON t1.k = t2.k",
       "Full outer joins are currently not supported in KORVEL SQL SELECT statements"},
      {"SELECT a FROM t1 x FULL OUTER JOIN t2 ON x.k = t2.k",
       "Full outer joins are currently not supported in KORVEL SQL SELECT statements"},
      {"SELECT a FROM t GROUP a", "BY keyword expected after GROUP keyword, instead found 'a'"},
      {"SELECT a FROM t GROUP BY 'x'.(",
       "Column name or column number expected in GROUP BY clause, instead found '('"},
      {"SELECT a FROM t GROUP BY -1",
       "Column name or column number expected in GROUP BY clause, instead found '-'"},
      {"SELECT a FROM t ORDER a", "BY keyword expected after ORDER keyword, instead found 'a'"},
      {"SELECT a FROM t ORDER BY 99999999999",
       "Column name or column number expected in ORDER BY clause, instead found '99999999999'"},
      {"SELECT a FROM t TOP x", "Integer value expected after TOP keyword, instead found 'x'"},
      {"SELECT a FROM t WITH NOLOCK",
       "LOCKS keyword expected after WITH keyword, instead found 'NOLOCK'"},
      {"SELECT a FROM t LANGUAGE 'Klingon'",
       "Invalid language constant 'Klingon' specified after LANGUAGE keyword"},
      {"SELECT a FROM t LANGUAGE 'English (USA)' SORT 'German Phone Book Order'",
       "Invalid sort constant 'German Phone Book Order' specified after SORT keyword"},
      {"SELECT a FROM t ENCRYPTED 'x'",
       "WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
      {"(SELECT a FROM t", "Right parentheses expected after SELECT statement, instead found ''"},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u UNION SELECT c FROM v)",
       "Right parentheses expected after SELECT statement, instead found 'UNION'"},
      {"SELECT a FROM t ORDER BY a UNION SELECT a FROM u",
       "You cannot use an ORDER BY clause within a UNIONed query"},
      {"SELECT a FROM t UNION DELETE FROM u", "SELECT keyword expected, instead found 'DELETE'"},
      {"SELECT a FROM t UNION SELECT a FROM u x y",
       "End of SELECT statement expected, instead found 'y'"},
      {"INSERT t VALUES (1)", "INTO keyword expected, instead found 't'"},
      {"INSERT INTO (a) VALUES (1)", "Table name expected after INTO clause, instead found '('"},
      {"INSERT INTO MEMORY 1", "Table name expected after INTO keyword, instead found '1'"},
      {"INSERT INTO t (a b) VALUES (1)",
       "Right parentheses expected after list of table columns, instead found 'b'"},
      {"INSERT INTO t (a) 1", "VALUES or SELECT  keyword expected, instead found '1'"},
      {"INSERT INTO t VALUES 1",
       "Left parentheses expected after VALUES keyword, instead found '1'"},
      {"INSERT INTO t VALUES (1 2)",
       "Right parentheses expected after list of values, instead found '2'"},
      {"INSERT INTO t (?) VALUES (1)", "Parameters are not allowed in table column"},
      {"INSERT INTO t VALUES (a LIKE 'x')",
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in value "
       "expression"},
      {"INSERT INTO t VALUES (1) COMMIT",
       "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found ''"},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL x",
       "Integer value expected after INTERVAL keyword, instead found 'x'"},
      {"INSERT INTO t VALUES (1) NOJOINOPTIMIZE",
       "End of INSERT statement expected, instead found 'NOJOINOPTIMIZE'"},
      {"UPDATE 1 SET a = 1", "Table name expected, instead found '1'"},
      {"UPDATE t AS 1 SET a = 1", "Symbol or string expected after AS keyword, instead found '1'"},
      {"UPDATE t a = 1", "SET keyword expected, instead found '='"},
      {"UPDATE t SET a 1", "Assignment (=) operator expected after column name, instead found '1'"},
      {"UPDATE t SET a + 1 = 1",
       "Assignment (=) operator expected after column name, instead found '+'"},
      {"UPDATE t SET a = 1 FROM u",
       "The first source table specified in FROM clause must match the table being updated in "
       "the UPDATE statement"},
      {"UPDATE MEMORY t SET a = 1 FROM t",
       "The first source table specified in FROM clause must match the table being updated in "
       "the UPDATE statement"},
      {"UPDATE t x SET a = 1 FROM t y",
       "The first source table specified in FROM clause must match the table being updated in "
       "the UPDATE statement"},
      {"UPDATE t SET a = 1 FROM 1", "Table name expected after FROM keyword, instead found '1'"},
      {"DELETE t", "FROM keyword expected, instead found 't'"},
      {"DELETE FROM t ORDER BY a", "End of DELETE statement expected, instead found 'BY'"},
      {"SELECT a FROM t 'x", "Missing single quote after 'x' in SQL statement"},
      {"SELECT a FROM t WHERE b = 'x", "Missing single quote after 'x' in WHERE or JOIN clause"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1",
       "* (all columns) symbol is not allowed in HAVING clause"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TError error = ParseError(c.Text);
    // All three values are compared, so the right message with a wrong code, or one that names a
    // table, still fails.
    EXPECT_EQ(error.Code, KORVEL_SQLPARSE);
    EXPECT_EQ(error.Detail, c.Shape);
    EXPECT_EQ(error.Table, "");
  }
}

// Keywords are matched without regard to case, but only as bare words.
TEST(SqlParserTest, KeywordsMatchInAnyCaseButNeverQuoted) {
  EXPECT_EQ(Parse("sElEcT a fRoM t wHeRe b = 1 oRdEr bY a"),
            "SELECT [a AS a] FROM t#0 WHERE (b = i:1) ORDER a");
  // A quoted or bracketed WHERE is an alias, not the keyword.
  EXPECT_EQ(Parse("SELECT a FROM t \"WHERE\""), "SELECT [a AS a] FROM t WHERE#0");
  // In brackets the word is no keyword, and it is not accepted as a table alias either, so the
  // statement has to end there.
  EXPECT_EQ(ParseError("SELECT a FROM t [WHERE]").Detail,
            "End of SELECT statement expected, instead found 'WHERE'");
}

TEST(SqlParserTest, StatementsOfOneTextAreParsedOneAfterTheOther) {
  TQueryStatement statement(nullptr);
  statement.Parse("SELECT a FROM t WHERE b = ?; DELETE FROM u WHERE c = ? AND d = ?");
  EXPECT_EQ(statement.StatementKind, skSelect);
  // Counts the first statement only; the text behind the semicolon has not been read yet.
  EXPECT_EQ(statement.Parameters.size(), 1u);
  ASSERT_TRUE(statement.HasNextStatement());
  statement.ParseNextStatement();
  EXPECT_EQ(statement.StatementKind, skDelete);
  // Parsing the next statement replaces the queries and parameters instead of adding to them.
  // Otherwise there would be 2 queries and 3 parameters here.
  EXPECT_EQ(statement.Queries.size(), 1u);
  EXPECT_EQ(statement.Parameters.size(), 2u);
  EXPECT_EQ(PrintQuery(*statement.MasterQuery),
            "FROM u#0 WHERE ((c = ?) AND (d = ?))");
  EXPECT_FALSE(statement.HasNextStatement());

  // The same object can parse a new text, and a semicolon at the end does not count as the start
  // of another statement.
  statement.Parse("SELECT a FROM t;");
  EXPECT_FALSE(statement.HasNextStatement());
}

// The order matters because a parameter is known by its index alone, whatever clause or sub-select
// it stands in.
TEST(SqlParserTest, ParametersAreRegisteredInTextOrderAcrossClausesAndSubSelects) {
  TQueryStatement statement(nullptr);
  statement.Parse(
      "SELECT a FROM t JOIN u ON t.k = ? WHERE b = ? AND c IN (SELECT d FROM v WHERE e = ?) "
      "AND f = ?");
  ASSERT_EQ(statement.Parameters.size(), 4u);
  // Each parameter is the right operand of its comparison; tell them apart by their parent.
  std::vector<std::string> operands;
  // A std::function, as the lambda has to call itself by name.
  std::function<void(const TExpToken*)> walk = [&](const TExpToken* node) {
    if (node == nullptr) return;
    if (node->Kind == ekBinary && node->Right != nullptr && node->Right->IsParameter) {
      for (std::size_t i = 0; i < statement.Parameters.size(); ++i) {
        // Compares pointers: the list holds the very nodes of the trees, not copies.
        if (statement.Parameters[i] == node->Right) {
          operands.push_back(std::to_string(i) + ":" + PrintTree(node->Left));
        }
      }
    }
    walk(node->Left);
    walk(node->Right);
  };
  // The walk follows Left and Right but not the arguments of IN, so the sub-select's condition is
  // reached through its own entry in Queries.
  for (const auto& query : statement.Queries) walk(query->Condition.get());
  // The master query is walked first and gives 0, 1 and 3, and the sub-select adds 2 at the end.
  // Sorting the texts puts the indexes in order, which works while they have one digit.
  std::sort(operands.begin(), operands.end());
  EXPECT_EQ(operands, (std::vector<std::string>{"0:t.k", "1:b", "2:e", "3:f"}));

  statement.Parse("INSERT INTO t (a, b) VALUES (?, ? + ?)");
  EXPECT_EQ(statement.Parameters.size(), 3u);
  // Here the parameter is the whole value, so it is the root of its tree and has no parent to be
  // told apart by.
  EXPECT_EQ(statement.Parameters[0], statement.MasterQuery->UpdateValues[0].ValueExpression.get());
}

// The ? is read before the error at the end of the text. As the list points at nodes of the tree,
// an entry left over from the failed clause would point at a node the tree has given up.
TEST(SqlParserTest, AFailedParseLeavesNoParametersOfTheFailedClause) {
  TQueryStatement statement(nullptr);
  EXPECT_THROW(statement.Parse("SELECT a FROM t WHERE b = ? AND c ="), EKORVELEngineError);
  EXPECT_TRUE(statement.Parameters.empty());
}

TEST(SqlParserTest, QueriesAreRegisteredAndLinked) {
  TQueryStatement statement(nullptr);
  // Both settings are read while parsing, so they are made before Parse.
  statement.RequestLive = true;
  statement.SetMaxRowCount(10);
  statement.Parse(
      "SELECT a FROM t WHERE a IN (SELECT b FROM u) UNION SELECT c FROM v UNION ALL "
      "SELECT d FROM w");
  // Queries are listed in the order their SELECT appears: the master, the sub-select in its WHERE,
  // then the two union parts.
  ASSERT_EQ(statement.Queries.size(), 4u);
  TDataQuery& master = *statement.MasterQuery;
  EXPECT_EQ(&master, statement.Queries[0].get());
  EXPECT_TRUE(master.LiveRequested);
  EXPECT_EQ(master.MaxRowCount, 10);

  TDataQuery& sub = *statement.Queries[1];
  EXPECT_TRUE(sub.IsSubQuery);
  EXPECT_TRUE(sub.InParentheses);
  EXPECT_TRUE(sub.LiveRequested);
  // The sub-select is the second argument of IN; the first is the column a. The node only points
  // to the query, which Queries owns.
  EXPECT_EQ(master.Condition->Arguments[1]->SubQuery, &sub);
  EXPECT_EQ(master.Condition->Arguments[1]->Kind, ekSubSelect);

  TDataQuery& second = *statement.Queries[2];
  TDataQuery& third = *statement.Queries[3];
  EXPECT_EQ(master.UnionNext, &second);
  // The flag tells how a query is joined to the one after it. The first UNION is plain, so it is
  // false here, and UNION ALL sets it on the second query.
  EXPECT_FALSE(master.UnionAll);
  EXPECT_TRUE(second.IsUnionPart);
  EXPECT_EQ(second.UnionMaster, &master);
  EXPECT_EQ(second.UnionNext, &third);
  EXPECT_TRUE(second.UnionAll);
  // UnionMaster leads to the query just before, not to the first one of the chain.
  EXPECT_EQ(third.UnionMaster, &second);
  EXPECT_EQ(third.StatementKind, skSelect);

  statement.Parse("SELECT a INTO r FROM t");
  // INTO turns the live result off although RequestLive is still true.
  EXPECT_FALSE(statement.MasterQuery->LiveRequested);
  statement.Parse("DELETE FROM t");
  EXPECT_TRUE(statement.MasterQuery->LiveRequested);
  // The row limit of 10 is still set on the statement but is not passed on to a DELETE.
  EXPECT_EQ(statement.MasterQuery->MaxRowCount, -1);
  // Takes effect at the next Parse, as the wish is read anew for each text.
  statement.RequestLive = false;
  statement.Parse("SELECT a FROM t");
  EXPECT_FALSE(statement.MasterQuery->LiveRequested);
}

// JoinAnalysed is 1 on the nodes checked from ON clauses and 0 elsewhere. JoinSide is 2 for a
// comparison from the LEFT JOIN and 3 for one from the RIGHT JOIN.
TEST(SqlParserTest, JoinConditionsAreMarkedForThePlanner) {
  TQueryStatement statement(nullptr);
  statement.Parse(
      "SELECT a FROM t1 LEFT JOIN t2 ON t1.k = t2.k AND NOT t2.x > 1 RIGHT JOIN t3 ON "
      "t3.k = t1.k OR t3.k < t2.j WHERE t1.a = t1.b");
  const TExpToken* root = statement.MasterQuery->Condition.get();
  // Fixes the shape of the tree first, because the steps through Left and Right below depend on it
  // and would otherwise follow wrong or null pointers.
  ASSERT_EQ(PrintTree(root),
            "((((t1.k = t2.k) AND (NOT (t2.x > i:1))) AND ((t3.k = t1.k) OR (t3.k < t2.j))) AND "
            "(t1.a = t1.b))");
  EXPECT_EQ(root->JoinAnalysed, 0);  // the AND that joins the clauses is the parser's own
  const TExpToken* left = root->Left->Left;
  EXPECT_EQ(left->JoinAnalysed, 1);
  EXPECT_EQ(left->Left->JoinSide, 2);
  // The mark is also set on the NOT and on the comparison beneath it, not just on the top of the
  // clause.
  EXPECT_EQ(left->Right->JoinAnalysed, 1);
  EXPECT_EQ(left->Right->Left->JoinAnalysed, 1);
  EXPECT_EQ(left->Right->Left->JoinSide, 0);  // a column against a constant
  const TExpToken* right = root->Left->Right;
  // Both halves of the OR get the side, so neither OR nor a comparison other than = prevents it.
  EXPECT_EQ(right->Left->JoinSide, 3);
  EXPECT_EQ(right->Right->JoinSide, 3);
  // WHERE compares two columns as well, so the missing mark comes from the clause and not from the
  // form of the condition.
  EXPECT_EQ(root->Right->JoinAnalysed, 0);  // WHERE is no join condition
  EXPECT_EQ(root->Right->JoinSide, 0);
  EXPECT_EQ(statement.MasterQuery->SourceTables[0]->TableName, "t3");
  // t3 is moved to the front by its RIGHT JOIN but was the third table named, which is 2 when
  // counted from 0.
  EXPECT_EQ(statement.MasterQuery->SourceTables[0]->NamedOrder, 2);
}

// Covers the three kinds of select item: a column, an aggregate of a column, and a calculation.
TEST(SqlParserTest, SelectItemsKeepTheirSourceTextAndNames) {
  TQueryStatement statement(nullptr);
  statement.Parse("SELECT t.Name, COUNT(t.Id) AS N, Price * 2 FROM Items t");
  const auto& fields = statement.MasterQuery->ResultFields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0]->TableName, "t");
  EXPECT_EQ(fields[0]->ColumnName, "Name");
  // Taken from the column, without the table part, as no alias is written.
  EXPECT_EQ(fields[0]->DisplayName, "Name");
  EXPECT_FALSE(fields[0]->IsExpression);
  EXPECT_EQ(fields[1]->Aggregate, akCount);
  // The argument of COUNT is a bare column, so its name and table are stored as they are for a
  // plain column.
  EXPECT_EQ(fields[1]->ColumnName, "Id");
  EXPECT_EQ(fields[1]->TableName, "t");
  EXPECT_EQ(fields[1]->DisplayName, "N");
  EXPECT_TRUE(fields[2]->IsExpression);
  // Kept as written in the SQL, spaces included, while the parsed form is in Expression.
  EXPECT_EQ(fields[2]->ExpressionText, "Price * 2");
  EXPECT_EQ(fields[2]->DisplayName, "");
  EXPECT_EQ(PrintTree(fields[2]->Expression.get()), "(Price * i:2)");
}

// The context is the clause name that error messages end with. A sub-select sets its own while it
// is read, so the outer one has to be put back afterwards.
TEST(SqlParserTest, ClauseContextsReturnToTheStatementsAfterEachClause) {
  TQueryStatement statement(nullptr);
  statement.Parse("SELECT a FROM t WHERE b IN (SELECT c FROM u) AND d = 1");
  // Checked after a successful parse, when every clause has handed the context back.
  EXPECT_EQ(statement.Parser.Context, "SQL statement");
  // An error after a sub-select still names the outer clause.
  EXPECT_EQ(ParseError("SELECT a FROM t WHERE b IN (SELECT c FROM u) AND * = 1").Detail,
            "* (all columns) symbol is not allowed in WHERE or JOIN clause");
}

// Tries both sides of the limit with one text: exactly the maximum is accepted, and one more table
// is refused.
TEST(SqlParserTest, SourceTablesAreBounded) {
  std::string text = "SELECT a FROM t0";
  // Starts at 1 because t0 is already in the text, so the tables t0 to t255 make up the 256 that
  // the message names.
  for (std::size_t i = 1; i < MaxSourceTables; ++i) {
    text += " JOIN t" + std::to_string(i) + " ON a = b";
  }
  TQueryStatement statement(nullptr);
  statement.Parse(text);
  EXPECT_EQ(statement.MasterQuery->SourceTables.size(), MaxSourceTables);
  // The extra table comes after a comma, so the limit holds for listed tables as well as for
  // joined ones.
  EXPECT_EQ(ParseError(text + ", x").Detail, "Maximum number of source tables (256) exceeded");
}

// A parser that called itself for each UNION would need stack for every query in the chain. The
// same holds for the destruction of the statement at the end of the test.
TEST(SqlParserTest, LongUnionChainsAndManyStatementsDoNotRecurse) {
  std::string text = "SELECT a FROM t";
  for (int i = 0; i < 20000; ++i) text += " UNION SELECT a FROM t";
  TQueryStatement statement(nullptr);
  statement.Parse(text);
  // The first SELECT and one for each of the 20000 unions.
  EXPECT_EQ(statement.Queries.size(), 20001u);
}

TEST(SqlParserTest, SubSelectsNestOnlyToTheExpressionLimit) {
  // Puts all closing parentheses at the end. Depth 2 gives SELECT a FROM t WHERE a IN (SELECT a
  // FROM t WHERE a IN (SELECT a FROM t)).
  auto nested = [](int depth) {
    std::string text = "SELECT a FROM t";
    for (int i = 0; i < depth; ++i) text += " WHERE a IN (SELECT a FROM t";
    return text + std::string(static_cast<std::size_t>(depth), ')');
  };
  TQueryStatement statement(nullptr);
  statement.Parse(nested(100));
  // The outer SELECT and its 100 nested ones, so the limit has to stay at 100 or above.
  EXPECT_EQ(statement.Queries.size(), 101u);
  // Unlike union chains, sub-selects do use the stack, so their depth is limited. The message
  // names the column list because the column of a sub-select is the expression that goes over the
  // limit.
  EXPECT_EQ(ParseError(nested(MaxNestingDepth + 1)).Detail,
            "Expression nested too deeply in source column expression");
}

// CreatedCount is read through the class, not a statement, so it covers nodes made by earlier
// statements too.
TEST(SqlParserTest, TreesGoBackToThePoolWithTheStatement) {
  const std::uint64_t created = TExpTokenStack::CreatedCount();
  for (int round = 0; round < 3; ++round) {
    TQueryStatement statement(nullptr);
    statement.Parse("SELECT a, b + 1 FROM t JOIN u ON t.k = u.k WHERE c IN (SELECT d FROM v)");
    // The failing parse matters as much as the good one: its half-built tree has to go back to the
    // pool too, or later rounds could run short of nodes.
    EXPECT_THROW(statement.Parse("SELECT a FROM t WHERE b = (c"), EKORVELEngineError);
  }
  // Warm after the first round: later rounds reuse the nodes the first gave back.
  TQueryStatement statement(nullptr);
  // Has to be read after the rounds and before the next parse, so that any node made new by that
  // parse shows as a difference.
  const std::uint64_t warm = TExpTokenStack::CreatedCount();
  // The same text as in the rounds, so it needs no more nodes than they have already given back.
  statement.Parse("SELECT a, b + 1 FROM t JOIN u ON t.k = u.k WHERE c IN (SELECT d FROM v)");
  EXPECT_EQ(TExpTokenStack::CreatedCount(), warm);
  (void)created;
}

}  // namespace
}  // namespace korvel::sql
