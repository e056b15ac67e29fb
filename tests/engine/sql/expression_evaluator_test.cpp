/*
 * Drives SQL and filter expressions from text to result and compares that result, printed as a
 * string, with a fixed expectation. The text is parsed, checked against the columns of a one-row
 * table, compiled and then evaluated, and a tree has to pass the check before it is compiled. Most
 * tests are tables of expression and expected output run over one shared row, so changing a value
 * in that row shifts many expectations. Others print the compiled tree to pin folding and
 * rewriting, or call the value conversions directly. The last tests cover what evaluation keeps
 * between runs: a warmed filter must not allocate, and reused nodes must not carry over an earlier
 * truth value.
 */
#include "engine/expressions/expression_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/expressions/expression_tree.h"
#include "allocation_counter.h"
#include "expression_test_table.h"
#include "tree_printer.h"

namespace korvel::sql {
namespace {

using namespace testing;
using storage::fldBCD;
using storage::fldBlob;
using storage::fldBoolean;
using storage::fldDate;
using storage::fldFloat;
using storage::fldInteger;
using storage::fldLargeInt;
using storage::fldSmallInt;
using storage::fldString;
using storage::fldTime;
using storage::fldTimeStamp;

// The encoder's success flag is dropped, so a date that cannot be encoded goes unnoticed here;
// pass only real calendar dates.
platform::TDateTime Date(int y, int m, int d) {
  platform::TDateTime value = 0;
  platform::TryEncodeDate(y, m, d, value);
  return value;
}

// Holds the single row that the expectations are computed from. GoogleTest builds a new fixture
// for each test, so a test may change the row without affecting others. Nothing and NullAmount are
// deliberately never filled below, because the NULL cases depend on them.
class ExpressionEvaluatorTest : public ::testing::Test {
protected:
  ExpressionEvaluatorTest()
      : Table({MakeField("Name", fldString, 20), MakeField("City", fldString, 20),
               MakeField("Amount", fldInteger), MakeField("Small", fldSmallInt),
               MakeField("Big", fldLargeInt), MakeField("Ratio", fldFloat),
               MakeField("Price", fldBCD, 0, 0, 2), MakeField("Born", fldDate),
               MakeField("At", fldTime), MakeField("Stamp", fldTimeStamp),
               MakeField("Active", fldBoolean), MakeField("Notes", fldBlob, 0, storage::fldstMemo),
               MakeField("Nothing", fldString, 10), MakeField("NullAmount", fldInteger),
               MakeField("Flag", fldBoolean), MakeField("Extra", fldString, 10)}) {
    auto& image = Table.Image;
    storage::PutString(image, Table.FieldNamed("Name"), "Abc");
    storage::PutString(image, Table.FieldNamed("City"), "Moscow");
    storage::PutInteger(image, Table.FieldNamed("Amount"), 7);
    storage::PutInteger(image, Table.FieldNamed("Small"), 3);
    // Too large for 32 bits, which makes Amount * Big prove 64-bit arithmetic (70000000000) and a
    // cast to SMALLINT prove that just the low 16 bits survive (-7168).
    storage::PutInteger(image, Table.FieldNamed("Big"), 10000000000LL);
    storage::PutFloat(image, Table.FieldNamed("Ratio"), 2.5);
    // Currency is passed as an integer scaled by 10000, so 123500 is 12.35.
    storage::PutCurrency(image, Table.FieldNamed("Price"), 123500);
    storage::PutDate(image, Table.FieldNamed("Born"), Date(2003, 6, 1));
    platform::TDateTime at = 0;
    platform::TryEncodeTime(9, 5, 7, 0, at);
    storage::PutTime(image, Table.FieldNamed("At"), at);
    // A timestamp is a day number plus a fraction of a day, so 10.0 / 24 puts it at 10:00 on the
    // same date as Born. Stamp - Born relies on the two sharing that date.
    storage::PutTimeStamp(image, Table.FieldNamed("Stamp"), Date(2003, 6, 1) + 10.0 / 24);
    storage::PutBoolean(image, Table.FieldNamed("Active"), true);
    storage::PutBoolean(image, Table.FieldNamed("Flag"), false);
    // The text equals the name of a column, so comparing with the literal 'Name' shows whether the
    // literal is mistaken for the column.
    storage::PutString(image, Table.FieldNamed("Extra"), "Name");
    Table.PutMemo("Notes", "hello memo world");
  }

  TTestTable Table;
};

// Pairs an expression with its printed value. The prefix of Result gives the value's type, as in
// i:7 for an integer or n:12,35 for a decimal with a decimal comma, so a right number of the wrong
// type still fails. A NULL result prints as plain NULL with no type.
struct TCase {
  const char* Text;
  const char* Result;
};

// Evaluates each text on its own and reports mismatches without stopping, so one run shows all the
// differing cases. The options apply to the whole list; cases that need other options go into a
// separate call.
void ExpectCases(TTestTable& table, const std::vector<TCase>& cases, TOptions options = {}) {
  for (const TCase& c : cases) {
    std::string result;
    try {
      result = Evaluate(table, c.Text, options);
    } catch (const EKORVELEngineError& error) {
      // An engine error becomes an ordinary result string, so it shows up as a mismatch for that
      // text instead of ending the loop. Other exception types still escape to GoogleTest.
      result = "error: " + error.ErrorDetail();
    }
    EXPECT_EQ(result, c.Result) << c.Text;
  }
}

// Comparisons with NULL yield a plain True or False rather than NULL, so NOT simply flips them:
// NullAmount = 1 is False and its negation True. NULL equals NULL, which is why NullAmount IN (1,
// NULL) matches.
TEST_F(ExpressionEvaluatorTest, NullRulesAndThreeValuedLogic) {
  ExpectCases(Table, {
      {"NullAmount IS NULL", "b:True"},
      {"Amount IS NULL", "b:False"},
      {"NullAmount IS NOT NULL", "b:False"},
      {"NullAmount = NullAmount", "b:True"},
      {"NullAmount <> NullAmount", "b:False"},
      {"Amount = NullAmount", "b:False"},
      {"Amount <> NullAmount", "b:True"},
      // A NULL string is ordered against no value, as an index answering the same filter
      // orders it against none; its negation passes.
      {"Nothing < 'B'", "b:False"},
      {"Nothing >= 'B'", "b:False"},
      {"NOT (Nothing < 'B')", "b:True"},
      {"Nothing BETWEEN '' AND 'Z'", "b:False"},
      {"NullAmount < 5", "b:False"},
      {"NOT (NullAmount = 1)", "b:True"},
      {"Nothing NOT LIKE 'a%'", "b:True"},
      {"NullAmount NOT BETWEEN 1 AND 2", "b:True"},
      {"NullAmount IN (1, NULL)", "b:True"},
      {"Amount = 7 AND NullAmount = 1", "b:False"},
      {"Amount = 7 OR NullAmount = 1", "b:True"},
      {"Active", "b:True"},
      {"NOT Active", "b:False"},
      {"Active AND Amount = 7", "b:True"},
      {"Flag OR Active", "b:True"},
  });
}

// Dividing by zero yields NULL instead of raising, for integer, float and decimal operands alike.
TEST_F(ExpressionEvaluatorTest, ArithmeticAndDates) {
  ExpectCases(Table, {
      {"5 / 0 IS NULL", "b:True"},
      {"Amount / 0 IS NULL", "b:True"},
      {"Ratio / 0.0 IS NULL", "b:True"},
      {"Price / 0 IS NULL", "b:True"},
  });
  // The result type follows the operands. Dividing integers gives a float, while a 32-bit sum
  // stays 32-bit and wraps. Price / 2 is 6.175 and comes out rounded as 6,18. Numbers added to a
  // date or timestamp count days, but added to a time they count milliseconds, so At + 1000 is one
  // second later. Stamp - At compares times of day: 10:00:00 less 09:05:07 is 3293 seconds, or
  // 3293000. Stamp - Born counts whole days and ignores the ten hours between them.
  ExpectCases(Table, {
      {"7 / 2", "f:3.5"},
      {"Amount / 2", "f:3.5"},
      {"Amount + Small", "i:10"},
      {"Amount * Big", "L:70000000000"},
      {"Amount - Ratio", "f:4.5"},
      {"Price + 1", "n:13,35"},
      {"Price * 2", "n:24,7"},
      {"Price / 2", "n:6,18"},
      {"-Amount", "i:-7"},
      {"-Price", "n:-12,35"},
      {"Born + 1", "d:2003-06-02"},
      {"1 + Born", "d:2003-06-02"},
      {"Born - 1", "d:2003-05-31"},
      {"Born - Born", "i:0"},
      {"At + 1000", "t:09:05:08"},
      {"At - At", "i:0"},
      {"Stamp - Stamp", "f:0"},
      {"Stamp + 1", "ts:2003-06-02 10:00"},
      {"Stamp - Born", "i:0"},
      {"Stamp - At", "i:3293000"},
      {"2147483647 + 1", "i:-2147483648"},
      {"Name + City", "s:AbcMoscow"},
      {"Name + Nothing", "s:Abc"},
      {"Nothing + Nothing", "s:"},  // an empty concatenation is not marked NULL
      {"Nothing || Nothing", "s:"},
      {"(Nothing + Nothing) IS NULL", "b:False"},
      {"Notes + '!'", "m:hello memo world!"},
      {"NullAmount + 1", "NULL"},
  }, {.Sql = true});
}

// The constant is brought to the column's type before comparing, so Amount = 7.9 matches 7. A
// trailing star in a string constant asks for a prefix match: 'Ab*' accepts Abc, while 'Abcd*' is
// longer than the value and fails.
TEST_F(ExpressionEvaluatorTest, Comparisons) {
  ExpectCases(Table, {
      {"Amount = 7.9", "b:True"},          // folded to the column's type: 7
      {"Amount > 6.5", "b:True"},
      {"Ratio > Amount", "b:False"},
      {"Price = 12.35", "b:True"},
      {"Born = '2003-6-1'", "b:True"},
      {"Born < Stamp", "b:True"},
      {"Stamp > '2003-06-01 09:00'", "b:True"},
      {"At = '9:05:07'", "b:True"},
      {"At = '9:05:07 PM'", "b:False"},
      {"Name = 'Abc'", "b:True"},
      {"Name = 'abc'", "b:False"},
      {"Name > 'Ab'", "b:True"},
      {"Name = 'Ab*'", "b:True"},
      {"Name <> 'Ab*'", "b:False"},
      {"Name = 'Abcd*'", "b:False"},
      {"Name = 'aB*'", "b:False"},
      {"Extra = 'Name'", "b:True"},         // the right-hand literal is turned back into a string
      {"City = 'Name'", "b:False"},
      {"Notes = 'hello memo world'", "b:True"},
      {"Amount IN (1, 7, 9)", "b:True"},
      {"Amount NOT IN (1, 2)", "b:True"},
      {"Amount BETWEEN 7 AND 8", "b:True"},
      {"Born BETWEEN '2003-1-1' AND '2003-12-31'", "b:True"},
      {"Born IN ('2003-6-1')", "b:True"},
  });
  // Ignoring case also applies to prefix matches; 'aBz*' still fails because the third letter
  // differs.
  ExpectCases(Table, {{"Name = 'aB*'", "b:True"}, {"Name = 'aBC'", "b:True"}, {"Name = 'aBz*'", "b:False"}},
              {.CaseInsensitive = true});
  // With partial comparison off, the star is an ordinary character and Abc no longer equals 'Ab*'.
  ExpectCases(Table, {{"Name = 'Ab*'", "b:False"}}, {.NoPartialCompare = true});
}

// With the default language LIKE ignores case, unlike the = operator. The pattern must cover the
// whole value: 'a_' fails on abc because nothing accounts for the c.
TEST_F(ExpressionEvaluatorTest, Like) {
  ExpectCases(Table, {
      {"'abc' LIKE 'A%C'", "b:True"},
      {"'abcdef' LIKE '%cd%'", "b:True"},
      {"'ab' LIKE 'ab%%'", "b:False"},
      {"'' LIKE '%'", "b:False"},
      {"'abc' LIKE 'a_c'", "b:True"},
      {"'abc' LIKE 'a_'", "b:False"},
      {"'aXbXc' LIKE '%X%c'", "b:True"},
      {"'abc' NOT LIKE 'b%'", "b:True"},
      {"Name LIKE 'ab%'", "b:True"},
      {"Name LIKE 'A_c%'", "b:True"},
      {"Name NOT LIKE 'Ab%'", "b:False"},
      {"Notes LIKE '%memo%'", "b:True"},
  });
  // A Russian locale compares characters case-sensitively.
  ExpectCases(Table, {{"Name LIKE 'ab%'", "b:False"}, {"Name LIKE 'Ab%'", "b:True"},
                      {"'abc' LIKE 'A%C'", "b:False"}},
              {.Language = 0x0419});
}

// Positions count from 1, a start of 0 acts like 1, and a length past the end is clipped. A call
// that leaves no characters gives NULL, as when trimming x from 'xxx'. OCCURS counts matches
// without overlap, so 'aa' is found twice in 'aaaa'. REPLACE goes on after the inserted text, so
// turning a into aa ends at 'aabaa' and does not loop. Memo operands give memo results.
TEST_F(ExpressionEvaluatorTest, StringFunctions) {
  ExpectCases(Table, {
      {"SUBSTRING('abc' FROM 0 FOR 2)", "s:ab"},
      {"SUBSTRING('abc' FROM 2)", "s:bc"},
      {"SUBSTRING('abc' FROM 5)", "NULL"},
      {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL"},
      {"SUBSTRING('abc' FROM 3 FOR 10)", "s:c"},
      {"SUBSTRING(Name FROM 2 FOR 1)", "s:b"},
      {"SUBSTRING(Notes FROM 7 FOR 4)", "m:memo"},
      {"TRIM(BOTH ' ' FROM '  a  ')", "s:a"},
      {"TRIM(LEADING 'x' FROM 'xxaxx')", "s:axx"},
      {"TRIM(TRAILING 'x' FROM 'xxaxx')", "s:xxa"},
      {"TRIM(BOTH 'x' FROM 'xxx')", "NULL"},
      {"POS('c' IN 'abcabc')", "i:3"},
      {"POS('z' IN 'abc')", "i:0"},
      {"POS('a' IN Nothing)", "NULL"},
      {"OCCURS('ab' IN 'ababab')", "i:3"},
      {"OCCURS('aa' IN 'aaaa')", "i:2"},
      {"REPLACE('ab' WITH 'x' IN 'abcab')", "s:xcx"},
      {"REPLACE('a' WITH 'aa' IN 'aba')", "s:aabaa"},
      {"REPLACE('abc' WITH '' IN 'abc')", "NULL"},
      {"REPLACE('a' WITH 'a' IN Name)", "s:Abc"},
      {"UPPER(Name)", "s:ABC"},
      {"LOWER(City)", "s:moscow"},
      {"UPPER(Notes)", "m:HELLO MEMO WORLD"},
      {"LENGTH(City)", "i:6"},
      {"LENGTH(Nothing)", "NULL"},
      {"LENGTH(Notes)", "i:16"},
  }, {.Sql = true});
  // Case mapping follows the language for single-byte letters above ASCII: here each byte moves by
  // 0x20, such as E0 to C0.
  ExpectCases(Table, {{"UPPER('\xe0\xe1\xe2')", "s:\xc0\xc1\xc2"}, {"LOWER('\xc0\xc1')", "s:\xe0\xe1"}},
              {.Sql = true, .Language = 0x0419});
}

// DAYOFWEEK counts from Monday, so Sunday, 1 June 2003, is 7. Weeks follow ISO 8601, where 29
// December 2003 already belongs to week 1 of the next year. A time carries no date, so its year is
// that of day zero, 1899. ROUND moves halves away from zero, whereas a cast to INTEGER drops the
// fraction.
TEST_F(ExpressionEvaluatorTest, DateAndNumericFunctions) {
  // A cast from unreadable text gives a zero value, not NULL: '12x' becomes 0 and '1.6.2003' a
  // zero date. IF takes its type from the first branch, so choosing Ratio after an integer branch
  // turns 2.5 into 2. IFNULL returns its second argument when the first is NULL and its third
  // otherwise.
  ExpectCases(Table, {
      {"EXTRACT(DAYOFWEEK FROM Born)", "i:7"},
      {"EXTRACT(YEAR FROM Born)", "i:2003"},
      {"EXTRACT(MONTH FROM Born)", "i:6"},
      {"EXTRACT(DAY FROM Born)", "i:1"},
      {"EXTRACT(DAYOFYEAR FROM Born)", "i:152"},
      {"EXTRACT(WEEK FROM Born - 151)", "i:1"},       // 1 January 2003, a Wednesday
      {"EXTRACT(WEEK FROM Born + 211)", "i:1"},       // 29 December 2003
      {"EXTRACT(WEEK FROM Born + 210)", "i:52"},      // 28 December 2003
      {"EXTRACT(WEEK FROM Born)", "i:22"},
      {"EXTRACT(HOUR FROM At)", "i:9"},
      {"EXTRACT(MINUTE FROM At)", "i:5"},
      {"EXTRACT(SECOND FROM At)", "i:7"},
      {"EXTRACT(HOUR FROM Stamp)", "i:10"},
      {"EXTRACT(YEAR FROM At)", "i:1899"},
      {"ROUND(2.5)", "f:3"},
      {"ROUND(-2.5)", "f:-3"},
      {"ROUND(1.2345 TO 2)", "f:1.23"},
      {"ROUND(0.0 TO 3)", "f:0"},
      {"ROUND(Price TO 1)", "n:12,4"},
      {"ABS(-5)", "i:5"},
      {"ABS(-Ratio)", "f:2.5"},
      {"ABS(-Price)", "n:12,35"},
      {"ABS(NullAmount)", "NULL"},
      {"CAST('12x' AS INTEGER)", "i:0"},
      {"CAST('12' AS INTEGER)", "i:12"},
      {"CAST(1.9 AS INTEGER)", "i:1"},
      {"CAST(-1.9 AS INTEGER)", "i:-1"},
      {"CAST(TRUE AS CHAR(5))", "s:True"},
      {"CAST(Born AS CHAR(10))", "s:2003-06-01"},
      {"CAST(Born AS CHAR(4))", "s:2003"},
      {"CAST(At AS CHAR(20))", "s:09:05:07"},
      {"CAST(Stamp AS CHAR(20))", "s:2003-06-01 10:00"},
      {"CAST('2003-6-1' AS DATE)", "d:2003-06-01"},
      {"CAST('1.6.2003' AS DATE)", "d:0000-00-00"},
      {"CAST(Stamp AS DATE)", "d:2003-06-01"},
      {"CAST(Stamp AS TIME)", "t:10:00"},
      {"CAST(Born AS TIMESTAMP)", "ts:2003-06-01 00:00"},
      {"CAST('2:30 PM' AS TIME)", "t:14:30"},
      {"CAST('12:10 AM' AS TIME)", "t:00:10"},
      {"CAST(Amount AS DECIMAL(10, 2))", "n:7"},
      {"CAST(Ratio AS NUMERIC(8, 1))", "n:2,5"},
      {"CAST(Price AS FLOAT)", "f:12.35"},
      {"CAST(Big AS SMALLINT)", "si:-7168"},
      {"CAST(NULL AS INTEGER)", "NULL"},
      {"CAST('true' AS BOOLEAN)", "b:True"},
      {"CAST(Ratio AS CHAR(10))", "s:2.5"},
      {"CAST(Notes AS CHAR(5))", "s:hello"},
      {"IF(Amount > 1, 'a', NULL)", "s:a"},
      {"IF(Amount > 10, 'a', NULL)", "NULL"},
      {"IF(Amount > 1, Amount, Ratio)", "i:7"},
      {"IF(Amount > 10, Amount, Ratio)", "i:2"},
      {"IF(NullAmount > 1 THEN 1 ELSE 2)", "i:2"},
      {"IFNULL(NullAmount, 1, 2)", "i:1"},
      {"IFNULL(Amount, 1, 2)", "i:2"},
      {"COALESCE(NullAmount, Small, Amount)", "i:3"},
      {"COALESCE(Nothing, Name)", "s:Abc"},
      {"COALESCE(NullAmount, NULL)", "NULL"},
      {"LASTAUTOINC('Predmety')", "i:0"},
  }, {.Sql = true});
}

TEST_F(ExpressionEvaluatorTest, ShortCircuitSkipsTheOperandsItDoesNotNeed) {
  // A column without a fetcher raises, so an operand that is evaluated shows itself.
  auto evaluateWithoutFetcher = [&](const std::string& text) {
    TTree tree = ParseText(text, true);
    TRecordColumns columns(Table);
    // The check gets the columns so that Amount resolves; compiling and evaluating below get none,
    // so reading the field is what fails.
    CheckExpression(KORVEL_SQLPARSE, "", "", false, false, &columns, nullptr, tree.get(), "WHERE or JOIN clause");
    TTree compiled(CompileExpression(tree.get(), nullptr, true, false, 0, 0));
    TTree result(EvaluateExpression(compiled.get(), nullptr, nullptr, 0, 0));
    return PrintValue(*result);
  };
  // The column stands on the left, yet the constant on the right settles the result: 1 = 2 makes
  // the AND false whatever Amount holds.
  EXPECT_EQ(evaluateWithoutFetcher("Amount = 1 AND 1 = 2"), "b:False");
  EXPECT_EQ(evaluateWithoutFetcher("Amount = 1 OR 1 = 1"), "b:True");
  EXPECT_EQ(evaluateWithoutFetcher("IF(1 = 1, 5, Amount)"), "i:5");
  EXPECT_EQ(evaluateWithoutFetcher("COALESCE(4, Amount)"), "i:4");
  EXPECT_EQ(evaluateWithoutFetcher("IFNULL(NULL, 3, Amount)"), "i:3");
  try {
    // Here 1 = 1 does not settle the AND, so Amount has to be read. This proves that the cases
    // above pass because the operand was skipped.
    evaluateWithoutFetcher("Amount = 1 AND 1 = 1");
    FAIL();
  } catch (const EKORVELEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), KORVEL_SQLPARSE);
    EXPECT_EQ(error.ErrorDetail(), "Internal error: Column 'Amount' specified illegally");
  }
}

// A word matches whole unless it ends in a star, so 'mem' does not find memo. In 'the wor* hello'
// the stop word adds nothing, while world and hello make the count 2.
TEST_F(ExpressionEvaluatorTest, TextSearchUsesTheSourceWordRules) {
  ExpectCases(Table, {
      {"TEXTSEARCH('memo' IN Notes)", "b:True"},
      {"TEXTSEARCH('hel* world' IN Notes)", "b:True"},
      {"TEXTSEARCH('mem' IN Notes)", "b:False"},
      {"TEXTOCCURS('memo world' IN Notes) = 2", "b:True"},
      // The default word rules: stop words are no condition and count nothing.
      {"TEXTSEARCH('the HELLO' IN Notes)", "b:True"},
      {"TEXTSEARCH('and' IN Notes)", "b:True"},
      {"TEXTOCCURS('the wor* hello' IN Notes) = 2", "b:True"},
      {"TEXTSEARCH('hello-memo' IN Notes)", "b:True"},
      {"TEXTSEARCH('memo' IN Name)", "b:False"},
  });
}

// ---- compilation ----

std::string CompileAndPrint(TTestTable& table, const std::string& text, TOptions options = {}) {
  // Returns the compiled tree as text without evaluating it. Without the Sql option the text is
  // parsed and checked as a filter.
  TTree tree = ParseText(text, options.Sql);
  TRecordColumns columns(table);
  CheckExpression(KORVEL_INVALIDFILTER, "", "", !options.Sql, !options.Sql, &columns, nullptr, tree.get(),
                  "filter expression");
  TTree compiled(CompileExpression(tree.get(), &columns, options.NoPartialCompare, options.CaseInsensitive,
                                   options.Sort, options.Language));
  const TExpToken& root = *compiled;
  std::string shape = PrintTree(compiled.get());
  // A partial comparison at the root is printed with its operator, prefix length and case flag. In
  // partial(3,3,1), the first 3 is equality (4 is inequality), the second is the number of
  // characters compared, and 1 means case is ignored. Length 0 stands for a comparison without a
  // prefix. Only the root gets this form, so keep such a comparison outermost in a test text.
  if (root.Kind == ekPartialCompare)
    shape = "partial(" + std::to_string(root.Operator) + "," + std::to_string(root.PartialLength) + "," +
            std::to_string(root.CaseInsensitive) + ") " + PrintTree(root.Left) + " " + PrintTree(root.Right);
  return shape;
}

// Parts without a column are computed once at compile time and then converted to the type of the
// column they are compared with: 2 * 3 + 1 becomes 7, and 2.5 against Amount becomes 2. In a mixed
// expression only the constant part shrinks, so Amount + (1 + 2) keeps its addition with 3.
TEST_F(ExpressionEvaluatorTest, CompilingFoldsColumnFreeSubtrees) {
  EXPECT_EQ(CompileAndPrint(Table, "Amount > 2 * 3 + 1"), "(Amount > i:7)");
  EXPECT_EQ(CompileAndPrint(Table, "Amount > 2.5"), "(Amount > i:2)");
  EXPECT_EQ(CompileAndPrint(Table, "Ratio = 2"), "(Ratio = f:2)");
  EXPECT_EQ(CompileAndPrint(Table, "UPPER(Name) = UPPER('abc')"), "(UPPER(Name) = s:'ABC')");
  EXPECT_EQ(CompileAndPrint(Table, "Amount + (1 + 2) > 0"), "((Amount + i:3) > i:0)");
  EXPECT_EQ(CompileAndPrint(Table, "Amount IN (1 + 1, 2.9)"), "IN(Amount, i:2, i:2)");
  // The source tree is left as it was.
  TTree tree = ParseText("Amount > 1 + 1");
  TRecordColumns columns(Table);
  CheckFilterExpression("", "", &columns, tree.get());
  TTree compiled(CompileExpression(tree.get(), &columns, false, false, 0, 0));
  // The compiled tree is never read; it only has to be built before this line, so that a compiler
  // folding in place would show i:2 here.
  EXPECT_EQ(PrintTree(tree.get()), "(Amount > (i:1 + i:1))");
}

// LIKE with plain text and one closing percent sign turns into a prefix comparison. An underscore,
// a leading percent sign or a lone percent sign leaves no usable prefix, so those stay LIKE. The
// case flag comes from the language for LIKE but from the option for =, hence 1 and 0 for the same
// prefix 'abc'.
TEST_F(ExpressionEvaluatorTest, PrefixPatternsBecomePartialComparisons) {
  EXPECT_EQ(CompileAndPrint(Table, "Name LIKE 'abc%'"), "partial(3,3,1) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name NOT LIKE 'abc%'"), "partial(4,3,1) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name LIKE 'abc%'", {.Language = 0x0419}), "partial(3,3,0) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name LIKE 'A_b%'"), "LIKE(Name, s:'A_b%')");
  EXPECT_EQ(CompileAndPrint(Table, "Name LIKE '%b%'"), "LIKE(Name, s:'%b%')");
  EXPECT_EQ(CompileAndPrint(Table, "Name LIKE '%'"), "LIKE(Name, s:'%')");
  EXPECT_EQ(CompileAndPrint(Table, "Name = 'abc*'"), "partial(3,3,0) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name <> 'abc*'"), "partial(4,3,0) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name = 'abc*'", {.NoPartialCompare = true}), "partial(3,0,0) Name s:'abc*'");
  EXPECT_EQ(CompileAndPrint(Table, "Name = 'abc'", {.CaseInsensitive = true}), "partial(3,0,1) Name s:'abc'");
  EXPECT_EQ(CompileAndPrint(Table, "Name = 'abc'"), "(Name = s:'abc')");
}

// ---- value conversion ----

TEST(ValueConversionTest, FailuresLeaveZeroOrEmpty) {
  // Converts is the expected success flag. The converted value itself is not compared, so a case
  // here proves acceptance or refusal only.
  struct TConversion {
    std::uint8_t From;
    const char* Text;
    std::uint8_t To;
    bool Converts;
  };
  // The accepted forms are narrow: 25:00 is out of range, yes is no Boolean, and 1.5 is refused as
  // an integer though fine as a float. A time alone is enough for a timestamp, and 99999999999
  // needs the 64-bit type.
  const std::vector<TConversion> cases = {
      {ftString, "2003-6-1", ftDate, true},   {ftString, "1.6.2003", ftDate, false},
      {ftString, "25:00", ftTime, false},     {ftString, "10:30:15.250", ftTime, true},
      {ftString, "2003-6-1 10:30", ftTimestamp, true}, {ftString, "10:30", ftTimestamp, true},
      {ftString, "yes", ftBoolean, false},    {ftString, "FALSE", ftBoolean, true},
      {ftString, "99999999999", ftLargeInt, true}, {ftString, "1.5", ftInteger, false},
      {ftString, "1.5", ftFloat, true},       {ftString, "12,345", ftBCD, true},
      {ftString, "abc", ftBCD, false},
  };
  for (const TConversion& c : cases) {
    // Source and result share this buffer, so it must be large enough for both.
    std::uint8_t buffer[256] = {};
    std::memcpy(buffer, c.Text, std::strlen(c.Text));
    // The source length includes the terminating zero, hence the extra 1.
    bool converted = ConvertValue(c.From, static_cast<std::int32_t>(std::strlen(c.Text) + 1), 0, buffer, 2,
                                  FixedValueSize(c.To), c.To);
    EXPECT_EQ(converted, c.Converts) << c.Text;
    if (!c.Converts) {
      // A refused conversion must also wipe the source text, beyond the size of the target: the
      // eight characters of '1.6.2003' may not remain behind a shorter date.
      EXPECT_TRUE(std::all_of(buffer, buffer + 34, [](std::uint8_t b) { return b == 0; })) << c.Text;
    }
  }
  // Pairs without a rule fail.
  std::uint8_t buffer[256] = {};
  EXPECT_FALSE(ConvertValue(ftDate, 4, 0, buffer, 0, 4, ftTime));
  EXPECT_FALSE(ConvertValue(ftBoolean, 2, 0, buffer, 0, 8, ftFloat));
}

TEST(ValueConversionTest, TextForms) {
  // The stored width comes from the C++ type of the argument, so callers must pass the exact one:
  // 32 bits for a time, 16 for a Boolean, 64 for a large integer, double for a float.
  auto toText = [](std::uint8_t type, auto value) {
    TTree node(NewToken());
    node->DataType = type;
    node->StoreValue(value);
    ConvertNode(*node, ftString, 0, 60, 0);
    return std::string(node->StringValue());
  };
  // Times are milliseconds since midnight, here 32700000. Seconds are left out when zero, and the
  // next case shows that milliseconds appear when present.
  EXPECT_EQ(toText(ftTime, std::int32_t{(9 * 3600 + 5 * 60) * 1000}), "09:05");
  EXPECT_EQ(toText(ftTime, std::int32_t{(9 * 3600 + 5 * 60 + 7) * 1000 + 500}), "09:05:07.500");
  EXPECT_EQ(toText(ftFloat, 0.1), "0.1");
  // Floats print with at most 15 significant digits, which keeps 0.1 from showing its binary
  // rounding error.
  EXPECT_EQ(toText(ftFloat, 1.0 / 3), "0.333333333333333");
  EXPECT_EQ(toText(ftBoolean, std::uint16_t{0}), "False");
  EXPECT_EQ(toText(ftLargeInt, std::int64_t{-5}), "-5");
}

}  // namespace
}  // namespace korvel::sql

namespace korvel::sql {
namespace {

// Filters run once per record, so evaluation has to reuse its memory. Only evaluation is measured;
// parsing, checking and compiling may allocate.
TEST(ExpressionEvaluationAllocationTest, AWarmCompiledFilterAllocatesNothing) {
  using namespace testing;
  TTestTable table({MakeField("NamePredm", storage::fldString, 50), MakeField("KodPredm", storage::fldLargeInt),
                    MakeField("Notes", storage::fldBlob, 0, storage::fldstMemo)});
  storage::PutString(table.Image, table.FieldNamed("NamePredm"), "abcdef");
  storage::PutInteger(table.Image, table.FieldNamed("KodPredm"), 150);
  TRecordColumns columns(table);
  // The texts cover prefix and general patterns, string functions, arithmetic and column fallback.
  // The row lets evaluation reach deep: 150 * 2 + 1 is 301, inside 100 to 400, so the IN list is
  // tested too. Results are not compared here.
  const char* texts[] = {"NamePredm = 'X' AND KodPredm > 100", "NamePredm LIKE 'abc%'", "UPPER(NamePredm) = 'ABC'",
                         "NamePredm LIKE '%c_e%' OR SUBSTRING(NamePredm FROM 2 FOR 3) = 'bcd'",
                         "KodPredm * 2 + 1 BETWEEN 100 AND 400 AND NamePredm IN ('x', 'abcdef')",
                         "COALESCE(Notes, NamePredm) = 'abcdef'"};
  for (const char* text : texts) {
    for (TLanguageId language : {TLanguageId{0}, TLanguageId{0x0419}}) {
      TTree tree = ParseText(text);
      CheckFilterExpression("", "T", &columns, tree.get());
      TTree compiled(CompileExpression(tree.get(), &columns, false, false, 0, language));
      // Warm: the scratch nodes and the pool.
      ReleaseTree(*std::make_unique<TExpToken*>(EvaluateExpression(compiled.get(), table.Image.data(), &columns, 0, language)));
      (void)EvaluateCondition(compiled.get(), table.Image.data(), &columns, 0, language);
      // Must be read after the warm-up calls, or their first-time allocations would be counted.
      std::size_t before = Allocations;
      for (int i = 0; i < 100; ++i) {
        TExpToken* result = EvaluateExpression(compiled.get(), table.Image.data(), &columns, 0, language);
        // Each result has to be given back before the next round; holding on to it would force the
        // next evaluation to obtain new nodes.
        ReleaseTree(result);
        (void)EvaluateCondition(compiled.get(), table.Image.data(), &columns, 0, language);
      }
      EXPECT_EQ(Allocations - before, 0u) << text << " language " << language;
    }
  }
}

}  // namespace
}  // namespace korvel::sql

namespace korvel::sql {
namespace {

// Evaluation reuses its nodes; a NULL copied into one that held TRUE must still read as false.
TEST(ExpressionEvaluationReuseTest, ANullOperandReadsAsFalseAfterATrueCondition) {
  // Missing is never given a value, so Missing + 1 is NULL and comparing it with 0 is false.
  TTestTable table({MakeField("Amount", storage::fldInteger), MakeField("Missing", storage::fldInteger)});
  storage::PutInteger(table.Image, table.FieldNamed("Amount"), 7);
  TRecordColumns columns(table);
  // Compiles a new tree on each call, so anything carried over from the previous condition sits in
  // the evaluator's reused nodes, not in the tree.
  auto condition = [&](const char* text) {
    TTree tree = ParseText(text);
    CheckFilterExpression("", "T", &columns, tree.get());
    TTree compiled(CompileExpression(tree.get(), &columns, false, false, 0, 0));
    return EvaluateCondition(compiled.get(), table.Image.data(), &columns, 0, 0);
  };
  const std::pair<const char*, bool> cases[] = {
      {"Amount > 0 AND NULL", false},
      {"Amount > 0 AND +NULL", false},         {"Amount < 0 OR NULL", false},
      {"Amount > 0 AND Missing + 1 > 0", false}, {"NOT (Amount < 0 AND NULL)", true},
  };
  for (const auto& [text, expected] : cases) {
    // Runs a true condition right before each case so that the reused nodes hold TRUE. If this
    // fails, the following check would prove nothing, so the test stops.
    ASSERT_TRUE(condition("Amount = 7"));
    EXPECT_EQ(condition(text), expected) << text;
  }
}

}  // namespace
}  // namespace korvel::sql
