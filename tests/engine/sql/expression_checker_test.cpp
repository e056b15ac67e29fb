/*
 * Checks the type checker for parsed expressions against a small test table. Each text is parsed
 * into a tree, its column names are resolved through TRecordColumns, and the check either throws
 * an engine error or writes types into the tree, which it may also rewrite. The tests compare the
 * error detail, the type of the root node, or the printed tree. Because the check changes the tree
 * in place, the helpers here parse a fresh tree for every text.
 */
#include "engine/expressions/expression_checker.h"

#include <gtest/gtest.h>

#include <vector>

#include "expression_test_table.h"
#include "tree_printer.h"

namespace korvel::sql {
namespace {

using namespace testing;

// Supplies one column for each kind of operand the cases need. The names matter because expected
// messages quote them, and the sizes and scales matter because result types are derived from them:
// Name has length 20 and Price scale 2.
TTestTable MakeTable() {
  using namespace storage;
  return TTestTable({MakeField("Name", fldString, 20), MakeField("Amount", fldInteger),
                     MakeField("Ratio", fldFloat), MakeField("Price", fldBCD, 0, 0, 2),
                     MakeField("Born", fldDate), MakeField("At", fldTime), MakeField("Active", fldBoolean),
                     MakeField("Notes", fldBlob, 0, fldstMemo), MakeField("Picture", fldBlob, 0, fldstGraphic),
                     MakeField("Cost", fldFloat, 0, fldstMoney), MakeField("Small", fldSmallInt)});
}

// Pairs an expression with the exact error detail expected for it, or with "(no error)" when the
// check must accept it.
struct TMessageCase {
  const char* Text;
  const char* Detail;
};

TEST(ExpressionCheckerTest, IllTypedTextsGiveTheirMessages) {
  TTestTable table = MakeTable();
  // Several cases sit just outside a limit: CHAR lengths 0 and 300 against 1 to 250, DECIMAL scale
  // 5 against 0 to 4, and ROUND places 33 against 0 to 32. Others fix finer rules: SUBSTRING
  // refuses the small integer column Small as a start, and ROUND refuses an integer column. A
  // string compared with a date must read as a date, so '2003-1-1' passes in the BETWEEN case and
  // the error names 'x', while '1.6.2003' is refused.
  const std::vector<TMessageCase> filterCases = {
      {"Amount = 'x'", "Type mismatch between column 'Amount' and constant 'x' in filter expression"},
      {"Amount + 1", "filter expression must be a boolean expression"},
      {"NOT Amount", "Type mismatch between 'NOT' operator and 'Amount' in filter expression"},
      {"-Name = 'a'", "Type mismatch between '-' operator and 'Name' in filter expression"},
      {"Active > TRUE", "Type mismatch between column 'Active' and constant 'TRUE' in filter expression"},
      {"Picture = 'a'", "Type mismatch between column 'Picture' and constant 'a' in filter expression"},
      {"Born = At", "Type mismatch between column 'Born' and column 'At' in filter expression"},
      {"Amount + Name > 1", "Type mismatch between column 'Amount' and column 'Name' in filter expression"},
      {"Born = '1.6.2003'", "Date, time, or timestamp expression expected, instead found '1.6.2003' in filter expression"},
      {"Born = Name", "Type mismatch between column 'Born' and column 'Name' in filter expression"},
      {"Foo = 1", "Invalid column name 'Foo' or table correlation name '' specified in filter expression"},
      {"UPPER(Amount) = 'A'", "Type mismatch between UPPER function and function argument in filter expression"},
      {"LENGTH(Born) = 1", "Type mismatch between LENGTH function and function argument in filter expression"},
      {"SUBSTRING(Amount FROM 1) = 'a'", "Expression argument of SUBSTRING function must be a string or memo in filter expression"},
      {"SUBSTRING(Name FROM 1.5) = 'a'", "FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"SUBSTRING(Name FROM Small) = 'a'", "FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"SUBSTRING(Name FROM 1 FOR 'x') = 'a'", "FOR argument of SUBSTRING function must be an integer value in filter expression"},
      {"REPLACE('a' WITH 'b' IN Amount) = 'a'", "IN argument of REPLACE function must be a string or memo in filter expression"},
      {"REPLACE(1 WITH 'b' IN Name) = 'a'", "Type mismatch between REPLACE function and search string argument in filter expression"},
      {"POS('a' IN Amount) = 1", "Type mismatch between POS function and IN argument in filter expression"},
      {"OCCURS(1 IN Name) = 1", "Type mismatch between OCCURS function and search string argument in filter expression"},
      {"TRIM(BOTH 'ab' FROM Name) = 'a'", "Trim character argument of TRIM function must be a single character constant in filter expression"},
      {"TRIM(BOTH ' ' FROM Amount) = 'a'", "FROM argument of TRIM function must be a string or memo in filter expression"},
      {"EXTRACT(YEAR FROM Name) = 1", "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
      {"CAST(Born AS INTEGER) = 1", "Type mismatch between column 'Born' and AS argument in filter expression"},
      {"CAST(Name AS CHAR(300)) = 'a'", "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Name AS CHAR(0)) = 'a'", "Length argument must be an integer greater than 0 and less than or equal to 250 in filter expression"},
      {"CAST(Name AS CHAR(Amount)) = 'a'", "Length argument must be an integer in filter expression"},
      {"CAST(Price AS DECIMAL(10, 5)) = 1", "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 for the BCD data type filter expression"},
      {"CAST(Price AS DECIMAL(10, 'x')) = 1", "Scale argument must be an integer in filter expression"},
      {"CAST(Notes AS BLOB(1, 4)) = 'a'", "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter expression"},
      {"CAST(Notes AS BLOB('a', 1)) = 'a'", "First BLOB type argument must be an integer in filter expression"},
      {"IF(Amount, 1, 2) = 1", "First expression argument of IF function must be a boolean type in filter expression"},
      {"IF(Amount > 1, NULL, 'a') = 'a'", "Type mismatch between IF expression arguments in filter expression"},
      {"IF(Amount > 1, 1, 'a') = 1", "Type mismatch between IF expression arguments in filter expression"},
      {"IFNULL(Amount, NULL, NULL) = 1", "At least one of the IFNULL expression arguments in filter expression must be a non-NULL value"},
      {"COALESCE(NULL) = 1", "At least one of the COALESCE expression arguments in filter expression must be a non-NULL value"},
      {"ABS(Name) = 1", "Expression argument of ABS function must be an integer, floating-point, or BCD type in filter expression"},
      {"ROUND(Amount) = 1", "Expression argument of ROUND function must be a floating-point or BCD type in filter expression"},
      {"ROUND(Ratio TO 33) = 1", "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in filter expression"},
      {"ROUND(Ratio TO Amount) = 1", "Decimal places argument of ROUND function must be an integer constant in filter expression"},
      {"TEXTSEARCH(1 IN Name)", "Type mismatch between TEXTSEARCH function and search text function argument in filter expression"},
      {"TEXTSEARCH(Name IN Name)", "TEXTSEARCH search text function argument must be a string constant in filter expression"},
      {"TEXTOCCURS('a' IN Amount) = 1", "Type mismatch between TEXTOCCURS function and column function argument in filter expression"},
      {"TEXTOCCURS('a' IN 'b') = 1", "TEXTOCCURS function column argument must be a valid column name in filter expression"},
      {"LASTAUTOINC(5) = 1", "Type mismatch between LASTAUTOINC function and table name function argument in filter expression"},
      {"IDENT_CURRENT(Name) = 1", "IDENT_CURRENT table name function argument must be a string constant in filter expression"},
      {"Amount LIKE 'a%'", "Type mismatch between LIKE operator and expression 'Amount' in filter expression"},
      {"Name NOT LIKE 5", "Type mismatch between NOT LIKE operator and expression '5' in filter expression"},
      {"Amount IN (1, 'a')", "Type mismatch between IN operator and expression 'a' in filter expression"},
      {"Amount BETWEEN 1 AND TRUE", "Type mismatch between BETWEEN operator and expression 'TRUE' in filter expression"},
      {"Born BETWEEN '2003-1-1' AND 'x'", "Date, time, or timestamp expression expected, instead found 'x' in filter expression"},
  };
  // The text is streamed into the failure message, since the loop alone would not show which case
  // failed.
  for (const TMessageCase& c : filterCases) EXPECT_EQ(ErrorOf(table, c.Text), c.Detail) << c.Text;

  // With Sql set, the messages end in "source columns" and aggregates can be used. COUNT accepts a
  // string column where SUM refuses it. A string followed by NULL is accepted in IF here, while
  // the filter cases refuse NULL followed by a string.
  const std::vector<TMessageCase> sqlCases = {
      {"SUM(Name)", "SUM aggregate function must contain a numeric, date, time, or timestamp expression in source columns"},
      {"AVG(Active)", "AVG aggregate function must contain a numeric, date, time, or timestamp expression in source columns"},
      {"COUNT(Name)", "(no error)"},
      {"NULL = 1", "Type mismatch between constant 'NULL' and constant '1' in source columns"},
      {"IF(Amount > 1, 'a', NULL)", "(no error)"},
  };
  for (const TMessageCase& c : sqlCases) EXPECT_EQ(ErrorOf(table, c.Text, {.Sql = true}), c.Detail) << c.Text;
}

TEST(ExpressionCheckerTest, ErrorsCarryTheCodeAndTableGiven) {
  TTestTable table = MakeTable();
  // No column is called Foo, so the check has to throw, and the test can then look at what the
  // exception carries besides its text.
  TTree tree = ParseText("Foo = 1");
  TRecordColumns columns(table);
  try {
    CheckExpression(KORVEL_SQLPARSE, "DB", "Predmety", false, false, &columns, nullptr, tree.get(), "HAVING clause");
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // runs only for an engine error from the check.
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_SQLPARSE);
    EXPECT_EQ(error.ErrorTableName(), "Predmety");
    EXPECT_EQ(error.ErrorDatabaseName(), "DB");
  }
}

TEST(ExpressionCheckerTest, ASubSelectOfTwoColumnsIsRefused) {
  struct TTwoColumns final : TRecordColumns {
    using TRecordColumns::TRecordColumns;
    // The return value is the number of columns in the sub-select. Returning 2 triggers the
    // refusal without a real query behind the node.
    int TypeSubSelect(TExpToken&) override { return 2; }
  };
  TTestTable table = MakeTable();
  TTwoColumns columns(table);
  TTree node(NewToken());
  // The node is built by hand with just a kind and a text, because the column count comes from the
  // override above and not from a parsed select.
  node->Kind = ekSubSelect;
  node->Text = "SELECT";
  try {
    CheckExpression(KORVEL_SQLPARSE, "", "", false, false, &columns, nullptr, node.get(), "WHERE clause");
    FAIL() << "accepted";
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorDetail(), "More than 1 column for sub-select  specified in WHERE clause");
  }
}

// Checks one text and describes its root node as data type, subtype, value size and scale, in that
// order. The check must run before the node is read, because it fills in these fields. An
// expression the checker refuses throws out of this helper.
std::string Typed(TTestTable& table, const std::string& text, bool sql = true) {
  TTree tree = ParseText(text, sql);
  TRecordColumns columns(table);
  // Both flags are true for a filter and false for SQL, so they follow from the one parameter.
  CheckExpression(KORVEL_SQLPARSE, "", "", !sql, !sql, &columns, nullptr, tree.get(), "source columns");
  return fmt::format("{}/{}/{}/{}", tree->DataType, tree->SubType, tree->ValueSize, tree->Scale);
}

TEST(ExpressionCheckerTest, ResultTypesFollowTheOperandTypes) {
  TTestTable table = MakeTable();
  // String sizes include one extra byte: Name + Name gives 20 + 20 + 1 = 41, CHAR(10) gives 11,
  // and IF takes the longer branch, 26 letters + 1 = 27. Dividing two integers gives a float, and
  // adding two small integers widens to 4 bytes. BCD with an integer stays BCD with scale 2, but
  // BCD with a float becomes a float. Subtype 21 of Cost survives multiplication from either side,
  // yet is lost in 2 - Cost.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Name + Name", "1/0/41/0"},
      {"Name + Notes", "3/22/21/0"},
      {"Small + Small", "6/0/4/0"},
      {"Amount * Ratio", "7/0/8/0"},
      {"Amount / Amount", "7/0/8/0"},
      {"Price + Amount", "8/0/34/2"},
      {"Amount / Price", "8/0/34/2"},
      {"Price / Ratio", "7/0/8/0"},
      {"Born - Born", "6/0/4/0"},
      {"Born + 1", "2/0/4/0"},
      {"At - At", "6/0/4/0"},
      {"Cost * 2", "7/21/8/0"},
      {"2 * Cost", "7/21/8/0"},
      {"2 - Cost", "7/0/8/0"},
      {"Amount = 1", "4/0/2/0"},
      {"UPPER(Notes)", "3/22/8/0"},
      {"CAST(Amount AS CHAR(10))", "1/0/11/0"},
      {"CAST(Amount AS DECIMAL(10, 3))", "8/0/34/3"},
      {"CAST(Name AS BLOB(1, 1))", "3/22/21/0"},
      {"IF(Amount > 1, Name, 'abcdefghijklmnopqrstuvwxyz')", "1/0/27/0"},
      {"COALESCE(Price, Amount)", "8/0/34/2"},
      {"TEXTOCCURS('a' IN Name)", "6/0/4/0"},
      {"EXTRACT(YEAR FROM Born)", "6/0/4/0"},
      {"LENGTH(Name)", "6/0/4/0"},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(Typed(table, text), type) << text;
}

// Shows the two rewrites a filter check makes: a boolean column standing as a condition becomes a
// comparison with true, and a string constant that names a column can become that column.
TEST(ExpressionCheckerTest, FiltersRewriteBooleansAndStringsNamingColumns) {
  TTestTable table = MakeTable();
  // Returns the tree as printed after the check, so the expected texts show the rewritten form and
  // not the parsed one.
  auto checked = [&](const std::string& text) {
    TTree tree = ParseText(text);
    TRecordColumns columns(table);
    CheckFilterExpression("", "T", &columns, tree.get());
    return PrintTree(tree.get());
  };
  EXPECT_EQ(checked("Active"), "(Active = b:1)");
  EXPECT_EQ(checked("NOT Active"), "(NOT (Active = b:1))");
  // Each operand of AND is treated on its own: Active gets a comparison, while Amount = 1 is
  // already boolean and stays as it is.
  EXPECT_EQ(checked("Active AND Amount = 1"), "((Active = b:1) AND (Amount = i:1))");
  EXPECT_EQ(checked("'Amount' = 1"), "(Amount = i:1)");
  // 'Amount' stays a constant here although a column has that name, because it is compared with
  // the string column Name. Compared with the number 1 in the case above, it became the column.
  EXPECT_EQ(checked("Name = 'Amount'"), "(Name = s:'Amount')");
  EXPECT_EQ(checked("Name = 'Nobody'"), "(Name = s:'Nobody')");
  EXPECT_EQ(checked("TEXTSEARCH('a' IN Notes)"), "(TEXTSEARCH(s:'a', Notes) = b:1)");
  // The boolean columns inside IF are left bare. Only the result of the whole function is compared
  // with true, as for TEXTSEARCH above.
  EXPECT_EQ(checked("IF(Active, Active, Active)"), "(IF(Active, Active, Active) = b:1)");
}

// The item filter of the program: an empty name text is a boolean over the string field.
TEST(ExpressionCheckerTest, EmptyNameFilterIsABooleanOverTheStringField) {
  TTestTable table({MakeField("NamePredm", storage::fldString, 50), MakeField("KodPredm", storage::fldLargeInt)});
  TTree tree = ParseText("NamePredm = ''");
  TRecordColumns columns(table);
  CheckFilterExpression("", "Predmety", &columns, tree.get());
  // The comparison is already boolean, so the root remains the comparison itself and its left
  // child is the string column.
  EXPECT_EQ(tree->DataType, ftBoolean);
  EXPECT_EQ(tree->Left->DataType, ftString);
  EXPECT_EQ(Evaluate(table, "NamePredm = ''"), "b:True");  // a null name
  // Writes the name straight into the record image that Evaluate reads, so the same filter gives a
  // different answer on the next call. The null case has to be evaluated before this step.
  storage::PutString(table.Image, table.FieldNamed("NamePredm"), "Марка");
  EXPECT_EQ(Evaluate(table, "NamePredm = ''"), "b:False");
}

}  // namespace
}  // namespace korvel::sql
