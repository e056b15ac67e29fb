/*
 * Feeds short texts to the expression parser and checks what comes back: a printed tree, or the
 * code, detail and table name of a raised engine error. The drive order is fixed: SetText, then
 * NextToken to load the first token, then ParseExpression, which starts from the token already
 * loaded. Parse and ParseError wrap that order for the tables of cases; other tests keep the
 * parser in hand to look at tokens, node fields, clock values and the calls made to an owner. A
 * returned tree belongs to the caller and goes back through ReleaseTree. The last tests push
 * nesting, chain length, node count and text size past their limits.
 */
#include "engine/expressions/expression_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/expressions/expression_tree.h"
#include "engine/values/literal_values.h"
#include "tree_printer.h"

namespace korvel::sql {
namespace {

using testing::PrintTree;

// Leaves out pfSubSelects, so a sub-select is refused even with these flags; the test that needs
// one adds the flag itself.
constexpr std::uint32_t SqlFlags = pfAggregates | pfAllColumns | pfPredicates | pfParameters;

// Parses the text as a caller does; prints the tree and, when the parse stopped before the
// end of the text, " |" and the token it stopped at.
std::string Parse(const std::string& text, std::uint32_t flags = FilterParseFlags,
                  TParserOwner* owner = nullptr) {
  // The owner may be null: texts with parameters still parse, and there is just nobody to tell
  // about them.
  TExpressionParser parser(owner);
  parser.SetText(text);
  parser.NextToken();
  TExpToken* tree = parser.ParseExpression(flags);
  std::string printed = PrintTree(tree);
  // Stopping early is no error for the parser, so a caller that wants the whole text used must
  // test for tcEnd itself. For "a = b = c" the comparison does not chain, and the result is "(a =
  // b) |=".
  if (!parser.IsToken(tcEnd)) printed += " |" + parser.TokenText();
  ReleaseTree(tree);
  return printed;
}

// The default Code of 0 stands for "nothing was raised", which is what ParseError returns after a
// successful parse.
struct TError {
  TEngineErrorCode Code = 0;
  std::string Detail;
  std::string Table;
};

// Returns the raised error as data so that tests can compare its parts. It does not look at tokens
// left after the expression, so a text that stops early without raising counts as success.
TError ParseError(const std::string& text, std::uint32_t flags = FilterParseFlags,
                  bool sql = false) {
  TExpressionParser parser;
  // The caller's identity lives in these parser fields: ErrorCode becomes the code of the raised
  // error, and Context ends its detail text. ErrorTable is set for filters only, so an SQL error
  // carries an empty table name.
  if (sql) {
    parser.ErrorCode = KORVEL_SQLPARSE;
    parser.Context = "SQL statement";
  } else {
    parser.ErrorCode = KORVEL_INVALIDFILTER;
    parser.ErrorTable = "Predmety";
    parser.Context = "filter expression";
  }
  // The first two calls belong inside the try block too: a text such as "[Name = 1" is broken in
  // its very first token, before ParseExpression gets to run.
  try {
    parser.SetText(text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(flags);
    ReleaseTree(tree);
  } catch (const EKORVELEngineError& error) {
    return {error.ErrorCode(), error.ErrorDetail(), error.ErrorTableName()};
  }
  return {};
}

// Tree is the exact output of PrintTree. Literals carry a type prefix there: i for integer, L for
// large integer, f for float, s for string, b for boolean; columns and operators have none.
struct TShapeCase {
  const char* Text;
  const char* Tree;
  std::uint32_t Flags = FilterParseFlags;
};

// Pins down precedence and grouping. NOT binds tighter than AND, and AND tighter than OR; ||
// shares a level with + and groups to the left, so "a || b + c" gives "((a || b) + c)". The first
// AND after BETWEEN belongs to BETWEEN, so in "x NOT BETWEEN 1 AND 2 AND y" only the second one
// joins two conditions.
TEST(ExpressionParserTest, WellFormedTextsGiveTheirTrees) {
  // Several rows guard the scanner. "1+2" is three tokens but "1e+2" is one; "T.5" splits into T
  // and the number .5, so the parse stops after T. An integer grows with its size: 2147483647
  // stays i, 2147483648 becomes L, and twenty nines become f. A quoted table name loses its path
  // and extension. The last row shows that the condition of IF accepts IS NULL even when
  // pfPredicates is not passed.
  const std::vector<TShapeCase> cases = {
      {"NamePredm = 'X' AND KodPredm > 100", "((NamePredm = s:'X') AND (KodPredm > i:100))"},
      {"NOT a = 1 AND b = 2", "((NOT (a = i:1)) AND (b = i:2))"},
      {"a = 1 OR b = 2 AND c = 3", "((a = i:1) OR ((b = i:2) AND (c = i:3)))"},
      {"a OR b OR c", "((a OR b) OR c)"},
      {"-a * b", "((- a) * b)"},
      {"a - b - c", "((a - b) - c)"},
      {"a + b * c - d / e", "((a + (b * c)) - (d / e))"},
      {"(a + b) * c", "((a + b) * c)"},
      {"((a))", "a"},
      {"+a", "(+ a)"},
      {"a < > b", "(a < > b)"},
      {"a<>b", "(a < > b)"},
      {"a <= b", "(a < = b)"},
      {"a >= b", "(a > = b)"},
      {"a > b", "(a > b)"},
      {"a < b", "(a < b)"},
      {"a = b = c", "(a = b) |="},
      {"a = 1 b", "(a = i:1) |b"},
      {"NOT NOT x", "(NOT NOT) |x"},
      {"a || b + c", "((a || b) + c)"},
      {"1+2", "(i:1 + i:2)"},
      {"1e+2", "f:100"},
      {"2147483647", "i:2147483647"},
      {"2147483648", "L:2147483648"},
      {"99999999999999999999", "f:1e+20"},
      {"1e3", "f:1000"},
      {".5", "f:0.5"},
      {"1.25E-2", "f:0.0125"},
      {"'O''Brien'", "s:'O'Brien'"},
      {"\"say \"\"hi\"\"\"", "s:'say \"hi\"'"},
      {"''", "s:NULL"},
      {"#65", "s:'A'"},
      {"#0", "s:''"},
      {"TRUE OR false", "(b:1 OR b:0)"},
      {"x = NULL", "(x = NULL)"},
      {"x LIKE 'a%'", "LIKE(x, s:'a%')"},
      {"x not like 'a%'", "NOT LIKE(x, s:'a%')"},
      {"x BETWEEN 1 AND 2 + 3", "BETWEEN(x, i:1, (i:2 + i:3))"},
      {"x NOT BETWEEN 1 AND 2 AND y", "(NOT BETWEEN(x, i:1, i:2) AND y)"},
      {"x IN (1, 2, 3)", "IN(x, i:1, i:2, i:3)"},
      {"x NOT IN ('a')", "NOT IN(x, s:'a')"},
      {"x IS NULL", "(x IS NULL NULL)"},
      {"x is not null", "(x is not null NULL)"},
      {"[LIKE] = 'LIKE'", "(LIKE = s:'LIKE')"},
      {"[Name Predm] > \"LIKE\"", "(Name Predm > s:'LIKE')"},
      {"Customer.Name", "Customer.Name"},
      {"T.5", "T |.5"},
      {"\"Customer\".Name", "Customer.Name"},
      {"[Customer].[Name]", "Customer.Name"},
      {"\"CUSTOMER.DAT\".Name", "CUSTOMER.Name"},
      {"\"..\\DB\\customer.dat\".\"Name\"", "customer.Name"},
      {"UPPER(a) = LOWER(b)", "(UPPER(a) = LOWER(b))"},
      {"length(a) > 3", "(length(a) > i:3)"},
      {"ABS(-a)", "ABS((- a))"},
      {"SUBSTRING(a FROM 2)", "SUBSTRING(a, i:2)"},
      {"SUBSTRING(a FROM 2 FOR 3)", "SUBSTRING(a, i:2, i:3)"},
      {"REPLACE('a' WITH 'b' IN c)", "REPLACE(s:'a', s:'b', c)"},
      {"POS('a' IN c) + OCCURS('b' IN c)", "(POS(s:'a', c) + OCCURS(s:'b', c))"},
      {"TRIM(LEADING ' ' FROM a)", "TRIM(s:' ', a)"},
      {"EXTRACT(YEAR FROM d)", "EXTRACT(d)"},
      {"ROUND(a TO 2)", "ROUND(a, i:2)"},
      {"ROUND(a)", "ROUND(a)"},
      {"IF(a LIKE 'x' THEN 1 ELSE 2)", "IF(LIKE(a, s:'x'), i:1, i:2)"},
      {"IF(a = 1, 'y', 'n')", "IF((a = i:1), s:'y', s:'n')"},
      {"IFNULL(a, 0, a)", "IFNULL(a, i:0, a)"},
      {"COALESCE(a, b, 'c')", "COALESCE(a, b, s:'c')"},
      {"TEXTSEARCH('word' IN Memo)", "TEXTSEARCH(s:'word', Memo)"},
      {"TEXTOCCURS('word' IN Memo) > 1", "(TEXTOCCURS(s:'word', Memo) > i:1)"},
      {"LASTAUTOINC(Predmety)", "LASTAUTOINC(Predmety)"},
      {"IDENT_CURRENT('Predmety')", "IDENT_CURRENT(s:'Predmety')"},
      {"d = CURRENT_DATE", "(d = CURRENT_DATE)"},
      {"t < current_time()", "(t < CURRENT_TIME)"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"a /* note */ = /* x */ 1 /* tail */", "(a = i:1)"},
      {"\r\n\ta\t=\r\n1  ", "(a = i:1)"},
      {"a$b!c@ = _x1", "(a$b!c@ = _x1)"},
      {"COUNT(*)", "COUNT(*)", SqlFlags},
      {"SUM(a) / count(b)", "(SUM(a) / count(b))", SqlFlags},
      {"T.*", "T.*", SqlFlags},
      {"a = ? AND b = ?", "((a = ?) AND (b = ?))", SqlFlags},
      {"CAST(a AS CHAR(10))", "CAST(a, i:10)", SqlFlags},
      {"CAST(a AS DECIMAL(10, 2))", "CAST(a, i:10, i:2)", SqlFlags},
      {"IF(a IS NULL, 1, 2)", "IF((a IS NULL NULL), i:1, i:2)", pfAggregates},
  };
  for (const TShapeCase& c : cases) {
    // The text is streamed into the failure message because the rows share this one check and
    // could not be told apart otherwise.
    EXPECT_EQ(Parse(c.Text, c.Flags), c.Tree) << c.Text;
  }
}

// Detail is the complete message, compared character by character and ending with the context that
// ParseError sets for filters. Any change of wording or spacing in the parser shows up here.
struct TErrorCase {
  const char* Text;
  const char* Detail;
  std::uint32_t Flags = FilterParseFlags;
};

// Messages quote the token the parser stood on, so at the end of the text the quotes are empty:
// "(a = 1" reports "instead found ''". An aggregate is quoted as it was typed ("Sum"), while other
// functions appear in capitals ("lower a" reports LOWER).
TEST(ExpressionParserTest, MalformedTextsGiveTheirMessages) {
  // Some rows differ from a valid text by very little. "T. 5" raises because the blank leaves a
  // lone dot, whereas "T.5" just stops early. "#0065" is refused although its number, 65, is in
  // range. In "a = - -1" a sign must be followed by an operand, not by a second sign. The rows
  // with pfAggregates or 0 as flags check that LIKE and NOT IN need pfPredicates.
  const std::vector<TErrorCase> cases = {
      {"a = /* open", "Missing ending comment slash and asterisk in filter expression"},
      {"a = 'abc", "Missing single quote after 'abc' in filter expression"},
      {"a = \"ab''c", "Missing double quote after 'ab''c' in filter expression"},
      {"[Name = 1", "Missing right bracket after 'Name = 1' in filter expression"},
      {"a = 1.2.3", "Constant '1.2.3' is not a valid number  in filter expression"},
      {"a = 3E", "Constant '3E' is not a valid number  in filter expression"},
      {"a = #256", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"a = #", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"a = #0065", "Character constants (#) must be within the range of 0 to 255 in filter expression"},
      {"*", "* (all columns) symbol is not allowed in filter expression"},
      {"T.*", "* (all columns) symbol is not allowed in filter expression"},
      {"T. 5", "Symbol or string expression expected after table correlation name separator '.', "
               "instead found '5' in filter expression"},
      {"T.(", "Symbol or string expression expected after table correlation name separator '.', "
              "instead found '(' in filter expression"},
      {"a = ?", "Parameters are not allowed in filter expression"},
      {"(a = 1", "Right parentheses expected, instead found '' in filter expression"},
      {"COUNT(*) > 1", "Aggregate functions are not allowed in filter expression"},
      {"MAX x", "Left parentheses expected after aggregate function 'MAX', instead found 'x' in filter expression", SqlFlags},
      {"Sum(a b", "Right parentheses expected after aggregate Sum function argument, instead found 'b' in filter expression", SqlFlags},
      {"lower a", "Left parentheses expected after LOWER keyword, instead found 'a' in filter expression"},
      {"UPPER(a", "Right parentheses expected after UPPER function argument, instead found '' in filter expression"},
      {"SUBSTRING(a, 1)", "FROM keyword expected after first SUBSTRING function argument, instead found ',' in filter expression"},
      {"SUBSTRING(a FROM 1 TO 2)", "Right parentheses expected after SUBSTRING function arguments, instead found 'TO' in filter expression"},
      {"REPLACE(a, b)", "WITH keyword expected after first REPLACE function argument, instead found ',' in filter expression"},
      {"REPLACE(a WITH b c)", "IN keyword expected after second REPLACE function argument, instead found 'c' in filter expression"},
      {"POS(a, b)", "IN keyword expected after first POS function argument, instead found ',' in filter expression"},
      {"OCCURS(a b)", "IN keyword expected after first OCCURS function argument, instead found 'b' in filter expression"},
      {"TEXTSEARCH(a b)", "IN keyword expected after first TEXTSEARCH function argument, instead found 'b' in filter expression"},
      {"TEXTOCCURS(a IN b", "Right parentheses expected after TEXTOCCURS function argument, instead found '' in filter expression"},
      {"CAST(a TO INT)", "AS keyword expected after first CAST function argument, instead found 'TO' in filter expression"},
      {"CAST(a AS STRING)", "SQL data type keyword expected, instead found 'STRING' in filter expression"},
      {"CAST(a AS CHAR)", "Left parentheses expected after CHAR data type, instead found ')' in filter expression"},
      {"CAST(a AS VARCHAR(10 x)", "Right parentheses expected after VARCHAR data type arguments, instead found 'x' in filter expression"},
      {"CAST(a AS NUMERIC(10 x))", "Comma expected after first NUMERIC argument, instead found 'x' in filter expression"},
      {"CAST(a AS FLOAT(10, 2 x))", "Right parentheses expected after FLOAT data type arguments, instead found 'x' in filter expression"},
      {"CAST(a AS BLOB(10))", "Comma expected after first BLOB argument, instead found ')' in filter expression"},
      {"CAST(a AS INT", "Right parentheses expected after CAST function arguments, instead found '' in filter expression"},
      {"TRIM(' ' FROM a)", "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found ' ' in filter expression"},
      {"TRIM(BOTH ' ' IN a)", "FROM keyword expected after second TRIM function argument, instead found 'IN' in filter expression"},
      {"EXTRACT(CENTURY FROM d)", "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in filter expression"},
      {"EXTRACT(DAY OF d)", "FROM keyword expected after second EXTRACT function argument, instead found 'OF' in filter expression"},
      {"ROUND(a, 2)", "Right parentheses expected after ROUND function arguments, instead found ',' in filter expression"},
      {"IF(a 1, 2)", "THEN keyword or comma expected after first IF function argument, instead found '1' in filter expression"},
      {"IFNULL(a, 1 2)", "ELSE keyword or comma expected after second IFNULL function argument, instead found '2' in filter expression"},
      {"IF(a, 1, 2", "Right parentheses expected after IF function arguments, instead found '' in filter expression"},
      {"COALESCE(a b)", "Expected right parentheses after COALESCE expression arguments, instead found 'b' in filter expression"},
      {"CURRENT_DATE(1)", "Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in filter expression"},
      {"LASTAUTOINC(T, U)", "Right parentheses expected after LASTAUTOINC function argument, instead found ',' in filter expression"},
      {"Foo(1)", "Unknown or unexpected function 'Foo' found in filter expression"},
      {"a = ", "Unknown or unexpected symbol '' found in filter expression"},
      {"a = - -1", "Unknown or unexpected symbol '-' found in filter expression"},
      {"a = )", "Unknown or unexpected symbol ')' found in filter expression"},
      {"a = \xff", "Unknown or unexpected symbol '\xff' found in filter expression"},
      {"a | b", "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in filter expression"},
      {"a LIKE 'x'", "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression", pfAggregates},
      {"a NOT IN (1)", "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression", 0},
      {"a BETWEEN 1 OR 2", "Expected AND operator in BETWEEN operator, instead found 'OR' in filter expression"},
      {"a NOT BETWEEN 1, 2", "Expected AND operator in NOT BETWEEN operator, instead found ',' in filter expression"},
      {"a IN 1", "Expected left parentheses for IN operator, instead found '1' in filter expression"},
      {"a NOT IN 1", "Expected left parentheses for NOT IN operator, instead found '1' in filter expression"},
      {"a IN (1, 2", "Expected right parentheses after IN operator, instead found '' in filter expression"},
      {"a NOT IN (1 2)", "Expected right parentheses after NOT IN operator, instead found '2' in filter expression"},
      {"a IN (SELECT b FROM t)", "Sub-select queries are not allowed in filter expression"},
      {"a NOT = 1", "Unknown or unexpected symbol '=' in filter expression"},
      {"a IS 1", "Unknown or unexpected symbol '1' found in filter expression"},
      {"a IS NOT 1", "Unknown or unexpected symbol '1' found in filter expression"},
  };
  for (const TErrorCase& c : cases) {
    TError error = ParseError(c.Text, c.Flags);
    EXPECT_EQ(error.Code, KORVEL_INVALIDFILTER) << c.Text;
    EXPECT_EQ(error.Detail, c.Detail) << c.Text;
  }
}

TEST(ExpressionParserTest, ErrorsCarryCodeTableAndContextOfTheCaller) {
  TError filter = ParseError("a = ?");
  EXPECT_EQ(filter.Code, KORVEL_INVALIDFILTER);
  EXPECT_EQ(filter.Table, "Predmety");
  // Only the code is passed in, yet the message holds the table and the detail, so these come from
  // what the raise above left behind. Keep this check ahead of the next ParseError call, which
  // raises again.
  EXPECT_EQ(EngineErrorMessage(KORVEL_INVALIDFILTER),
            "Filter error for the table 'Predmety' - Parameters are not allowed in filter expression");

  // SqlFlags has no pfSubSelects, hence the refusal; the same message now ends with the SQL
  // context instead of the filter one.
  TError sql = ParseError("a IN (SELECT b FROM t)", SqlFlags, true);
  EXPECT_EQ(sql.Code, KORVEL_SQLPARSE);
  EXPECT_EQ(sql.Table, "");
  EXPECT_EQ(sql.Detail, "Sub-select queries are not allowed in SQL statement");
}

// Walks one text token by token, without parsing, and checks the class and the text of each token.
TEST(ExpressionParserTest, ScannerClassifiesTokens) {
  TExpressionParser parser;
  // The comment between "(" and "|" yields no token. The "+" after 1 is a token of its own,
  // whereas the one in 3e+7 is part of the number.
  parser.SetText("Name [A b] 'q''t' #12 12 1.5 .5e-3 3e+7 1+ ( /* c */ |\xff");
  // Single characters use their own code as class. The last one must come out as 0xff: read
  // through a signed char it would be negative. Token text comes without its brackets or quotes,
  // and a doubled quote is reduced to one (q't), but a character code keeps its "#".
  const std::vector<std::pair<int, std::string>> expected = {
      {tcSymbol, "Name"}, {tcBracketedName, "A b"}, {tcQuotedString, "q't"},
      {tcCharCode, "#12"}, {tcInteger, "12"},      {tcReal, "1.5"},
      {tcReal, ".5e-3"},  {tcReal, "3e+7"},        {tcInteger, "1"},
      {'+', "+"},         {'(', "("},              {'|', "|"},
      {0xff, "\xff"},     {tcEnd, ""}};
  for (const auto& [tokenClass, text] : expected) {
    EXPECT_EQ(parser.NextToken(), tokenClass) << text;
    EXPECT_EQ(parser.TokenText(), text);
  }
  EXPECT_EQ(parser.NextToken(), tcEnd);  // stays at the end
}

// Brackets or quotes take the keyword meaning away, which is what lets a column be called LIKE
// when it is written as [LIKE].
TEST(ExpressionParserTest, KeywordsMatchInAnyCaseOnlyAsSymbols) {
  TExpressionParser parser;
  parser.SetText("select [select] 'select' \"SELECT\"");
  parser.NextToken();
  EXPECT_TRUE(parser.IsKeyword("SELECT"));
  // The three remaining tokens are the bracketed, the single-quoted and the double-quoted form of
  // the same word.
  for (int i = 0; i < 3; ++i) {
    parser.NextToken();
    EXPECT_FALSE(parser.IsKeyword("SELECT")) << parser.TokenText();
  }
}

// The marked text ends before the current token, so it has to be read while the parser still
// stands on the token that follows the expression.
TEST(ExpressionParserTest, MarkedTextRunsFromMarkToPreviousTokenWithoutLineBreaks) {
  TExpressionParser parser;
  parser.SetText("SELECT a +\r\n b AS x");
  parser.NextToken();
  // Steps from SELECT to "a", so that the mark set next falls on the first token of the
  // expression.
  parser.NextToken();
  parser.MarkStart();
  TExpToken* tree = parser.ParseExpression(SqlFlags);
  EXPECT_TRUE(parser.IsKeyword("AS"));
  // AS is the current token and stays out. Only the line break is dropped from "a +\r\n b"; the
  // blank after it remains, which gives "a + b".
  EXPECT_EQ(parser.MarkedText(), "a + b");
  ReleaseTree(tree);
}

TEST(ExpressionParserTest, TheParserKeepsItsOwnCopyOfTheText) {
  std::string text = "a = 1";
  TExpressionParser parser;
  parser.SetText(text);
  // The new content has the same length as the old, so the string will normally reuse its buffer;
  // a parser that kept only a pointer would then read zzzzz.
  text = "zzzzz";
  parser.NextToken();
  TExpToken* tree = parser.ParseExpression(FilterParseFlags);
  EXPECT_EQ(PrintTree(tree), "(a = i:1)");
  // Five characters plus the closing zero. The limit test on MaxTextSize further down counts the
  // same way.
  EXPECT_EQ(parser.TextSize(), 6);
  ReleaseTree(tree);
  parser.ClearText();
  EXPECT_EQ(parser.TextSize(), 0);
  // A parser without text must still answer with the end token.
  EXPECT_EQ(parser.NextToken(), tcEnd);
}

TEST(ExpressionParserTest, NodesCarryTypesAndValues) {
  TExpressionParser parser;
  // The tree is ((a + 1) = 'xy') AND (IF(TRUE, 1, 2) > 0), so Left is the "=" node, and the IF
  // node is the left operand of ">" under Right.
  parser.SetText("a + 1 = 'xy' AND IF(TRUE, 1, 2) > 0");
  parser.NextToken();
  TExpToken* tree = parser.ParseExpression(FilterParseFlags);
  // Asserted rather than expected, because the lines below follow pointers that exist only if the
  // root is this AND.
  ASSERT_EQ(tree->Operator, eoAnd);
  EXPECT_EQ(tree->DataType, ftBoolean);
  TExpToken* equal = tree->Left;
  EXPECT_EQ(equal->Kind, ekBinary);
  EXPECT_EQ(equal->Operator, eoEqual);
  EXPECT_EQ(equal->Left->Operator, eoAdd);
  EXPECT_EQ(equal->Right->DataType, ftString);
  // String values are stored with a closing zero that counts in the size: 'xy' takes 3 bytes.
  EXPECT_EQ(equal->Right->ValueSize, 3);
  EXPECT_EQ(equal->Right->Value[2], 0);
  TExpToken* ifNode = tree->Right->Left;
  EXPECT_EQ(ifNode->Kind, ekFunction);
  EXPECT_EQ(ifNode->Operator, efIf);
  // A boolean value takes two bytes.
  EXPECT_EQ(ifNode->Argument(0)->ValueSize, 2);
  // IF has three arguments, numbered 0 to 2; asking for one past the end gives null, so callers
  // can probe without checking the count first.
  EXPECT_EQ(ifNode->Argument(3), nullptr);
  ReleaseTree(tree);

  // The same parser can be given a new text. This one groups as ((2147483648 + 1.5) + 7), so
  // Left->Left is the 8-byte large integer and Right the 4-byte 7.
  parser.SetText("2147483648 + 1.5 + 7");
  parser.NextToken();
  tree = parser.ParseExpression(FilterParseFlags);
  EXPECT_EQ(tree->DataType, ftLargeInt);  // provisional: the left operand's
  EXPECT_EQ(tree->Left->Left->ValueSize, 8);
  EXPECT_EQ(tree->Right->DataType, ftInteger);
  EXPECT_EQ(tree->Right->ValueSize, 4);
  ReleaseTree(tree);
}

// Checks the codes that the printed trees do not show. The part word of TRIM and EXTRACT goes into
// the operator code and not into an argument, which is why TRIM(LEADING ' ' FROM a) prints with
// two arguments.
TEST(ExpressionParserTest, FunctionsAndPredicatesGetTheirCodes) {
  struct TCase {
    const char* Text;
    std::uint8_t Kind, Operator, DataType;
  };
  // IS NOT NULL is an ordinary binary comparison with eoNotEqual, not a predicate like LIKE or IN.
  // Functions whose type depends on their operands, such as AVG or COALESCE on a column, are still
  // ftUnknown after parsing.
  const std::vector<TCase> cases = {
      {"x LIKE 'a'", ekPredicate, epLike, ftBoolean},
      {"x NOT LIKE 'a'", ekPredicate, epNotLike, ftBoolean},
      {"x BETWEEN 1 AND 2", ekPredicate, epBetween, ftBoolean},
      {"x NOT BETWEEN 1 AND 2", ekPredicate, epNotBetween, ftBoolean},
      {"x IN (1)", ekPredicate, epIn, ftBoolean},
      {"x NOT IN (1)", ekPredicate, epNotIn, ftBoolean},
      {"x IS NOT NULL", ekBinary, eoNotEqual, ftBoolean},
      {"RUNSUM(x)", ekFunction, efRunSum, ftUnknown},
      {"AVG(x)", ekFunction, efAvg, ftUnknown},
      {"TRIM(TRAILING 'x' FROM y)", ekFunction, efTrimTrailing, ftString},
      {"TRIM(LEADING 'x' FROM y)", ekFunction, efTrimLeading, ftString},
      {"EXTRACT(SECOND FROM y)", ekFunction, efExtractSecond, ftInteger},
      {"EXTRACT(dayofweek FROM y)", ekFunction, efExtractDayOfWeek, ftInteger},
      {"POS('a' IN y)", ekFunction, efPos, ftInteger},
      {"TEXTOCCURS('a' IN y)", ekFunction, efTextOccurs, ftWord},
      {"CAST(y AS MONEY)", ekFunction, efCast, ftFloat},
      {"ROUND(1.5 TO 0)", ekFunction, efRound, ftFloat},
      {"COALESCE(y)", ekFunction, efCoalesce, ftUnknown},
  };
  for (const TCase& c : cases) {
    TExpressionParser parser;
    parser.SetText(c.Text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(SqlFlags);
    EXPECT_EQ(tree->Kind, c.Kind) << c.Text;
    EXPECT_EQ(tree->Operator, c.Operator) << c.Text;
    EXPECT_EQ(tree->DataType, c.DataType) << c.Text;
    ReleaseTree(tree);
  }
}

// Calls ParseDataType directly, as it would be used for the type after AS in a CAST, and checks
// how a type word is spread over the node.
TEST(ExpressionParserTest, DataTypesSetTypeSubtypeAndParameters) {
  struct TCase {
    const char* Text;
    std::uint8_t DataType, SubType;
    std::size_t Arguments;
  };
  // Arguments counts one slot more than the numbers in parentheses: slot 0 is kept for the value
  // being cast, so DECIMAL(10) gives 2 and NUMERIC(10, 2) gives 3. Without parentheses the list
  // stays empty. BLOB alone has the subtype fstBinary, but with arguments it is fstNone.
  const std::vector<TCase> cases = {
      {"SMALLINT", ftSmallInt, fstNone, 0},  {"word", ftWord, fstNone, 0},
      {"INT", ftInteger, fstNone, 0},        {"LARGEINT", ftLargeInt, fstNone, 0},
      {"AUTOINC", ftInteger, fstAutoInc, 0}, {"DECIMAL", ftBCD, fstNone, 0},
      {"DECIMAL(10)", ftBCD, fstNone, 2},    {"NUMERIC(10, 2)", ftBCD, fstNone, 3},
      {"FLOAT(8)", ftFloat, fstNone, 2},     {"MONEY", ftFloat, fstMoney, 0},
      {"CHARACTER(5)", ftString, fstNone, 2}, {"VARBINARY(8)", ftBytes, fstNone, 2},
      {"DATE", ftDate, fstNone, 0},          {"TIME", ftTime, fstNone, 0},
      {"TIMESTAMP", ftTimestamp, fstNone, 0}, {"BIT", ftBoolean, fstNone, 0},
      {"BLOB", ftBlob, fstBinary, 0},        {"BLOB(10, 1)", ftBlob, fstNone, 3},
      {"LONGVARBINARY", ftBlob, fstBinary, 0}, {"MEMO", ftBlob, fstMemo, 0},
      {"LONGVARCHAR", ftBlob, fstMemo, 0},   {"GRAPHIC", ftBlob, fstGraphic, 0},
  };
  for (const TCase& c : cases) {
    TExpressionParser parser;
    parser.ErrorCode = KORVEL_SQLPARSE;
    parser.SetText(c.Text);
    parser.NextToken();
    // ParseDataType fills a node it is handed instead of making one, so the test creates this node
    // and must release it.
    TExpToken* node = NewToken();
    parser.ParseDataType(node, SqlFlags, false);
    EXPECT_TRUE(parser.IsToken(tcEnd)) << c.Text;
    EXPECT_EQ(node->DataType, c.DataType) << c.Text;
    EXPECT_EQ(node->SubType, c.SubType) << c.Text;
    EXPECT_EQ(node->Arguments.size(), c.Arguments) << c.Text;
    // Null in both situations: the list is empty, or slot 0 is reserved and no value has been put
    // there.
    EXPECT_EQ(node->Argument(0), nullptr) << c.Text;
    ReleaseTree(node);
  }

  TExpressionParser parser;
  parser.SetText("NOT_A_TYPE");
  parser.NextToken();
  TExpToken* node = NewToken();
  // With true as the last argument an unknown word raises nothing: the type stays ftUnknown and
  // the word remains the current token, so the caller can go on to try it as something else.
  parser.ParseDataType(node, SqlFlags, true);
  EXPECT_EQ(node->DataType, ftUnknown);
  EXPECT_TRUE(parser.IsKeyword("NOT_A_TYPE"));
  ReleaseTree(node);
}

TEST(ExpressionParserTest, CurrentDateAndTimeAreOneClockReadingPerText) {
  // One reading before the parse and one after it enclose the parser's own, so the range checks
  // below hold even if midnight passes in between.
  TClockValues before = ReadClock();
  TExpressionParser parser;
  parser.SetText("CURRENT_DATE = CURRENT_DATE() AND CURRENT_TIMESTAMP = CURRENT_TIMESTAMP");
  parser.NextToken();
  TExpToken* tree = parser.ParseExpression(FilterParseFlags);
  TClockValues after = ReadClock();
  const TExpToken* date = tree->Left->Left;
  EXPECT_EQ(date->DataType, ftDate);
  EXPECT_EQ(date->ValueSize, 4);
  std::int32_t day = date->LoadValue<std::int32_t>();
  EXPECT_GE(day, before.Date);
  EXPECT_LE(day, after.Date);
  EXPECT_GT(day, 738000);  // later than 2021
  EXPECT_EQ(tree->Right->Left->ValueSize, 8);
  // Exact equality of doubles is right here, because both nodes must carry the same single
  // reading; two separate readings could differ.
  EXPECT_EQ(tree->Right->Left->LoadValue<double>(), tree->Right->Right->LoadValue<double>());
  double stamp = tree->Right->Left->LoadValue<double>();
  EXPECT_GE(stamp, before.Timestamp);
  EXPECT_LE(stamp, after.Timestamp);
  ReleaseTree(tree);
}

TEST(ExpressionParserTest, TheClockIsReadInTheEnginesEncodings) {
  const TClockValues clock = ReadClock();
  EXPECT_GT(clock.Date, 693594);  // after 1899-12-30
  EXPECT_GE(clock.Time, 0);
  EXPECT_LT(clock.Time, 86'400'000);
  // Timestamp is the day number times 86,400,000 milliseconds, plus the milliseconds of the day;
  // day 738000 at midnight is 63,763,200,000,000, which a double holds exactly. The tolerance is
  // one second.
  EXPECT_NEAR(clock.Timestamp, double(clock.Date) * 86'400'000.0 + clock.Time, 1000.0);
}

// Notes what the parser reports to its owner. Parameters holds borrowed pointers to nodes that
// live in the parsed trees, while the trees in SubColumns are owned here.
class TRecordingOwner : public TParserOwner {
public:
  void AddParameter(TExpToken* node) override { Parameters.push_back(node); }
  TDataQuery* ParseSubSelect(TExpressionParser& parser) override {
    // Stands in for a SELECT block: SELECT <expression> ) with the closing parenthesis.
    parser.NextToken();
    TExpToken* column = parser.ParseExpression(pfParameters | pfPredicates);
    SubColumns.push_back(column);
    if (!parser.IsToken(')')) parser.RaiseExpected("Right parentheses expected");
    // Steps past the closing parenthesis, so that the outer parse resumes at the token after the
    // sub-select.
    parser.NextToken();
    // The address serves only as an identity for the test to compare. There is no query object
    // behind it, so it must not be dereferenced.
    return reinterpret_cast<TDataQuery*>(&Query);
  }
  // The sub-select columns are not linked into the outer tree, so releasing that tree does not
  // reach them.
  ~TRecordingOwner() override {
    for (TExpToken*& column : SubColumns) ReleaseTree(column);
  }
  std::vector<TExpToken*> Parameters;
  std::vector<TExpToken*> SubColumns;
  int Query = 0;
};

TEST(ExpressionParserTest, ParametersReachTheOwnerInTextOrder) {
  TRecordingOwner owner;
  TExpressionParser parser(&owner);
  parser.ErrorCode = KORVEL_SQLPARSE;
  parser.SetText("a = ? AND b IN (SELECT ? ) AND c = ?");
  parser.NextToken();
  TExpToken* tree = parser.ParseExpression(SqlFlags | pfSubSelects);
  EXPECT_EQ(PrintTree(tree), "(((a = ?) AND IN(b, SELECT)) AND (c = ?))");
  ASSERT_EQ(owner.Parameters.size(), 3u);
  // Root->Left is ((a = ?) AND IN), so Left->Left->Right is the first parameter. The one inside
  // the sub-select comes second, between the two outer ones, although it lives in a tree of its
  // own.
  EXPECT_EQ(owner.Parameters[0], tree->Left->Left->Right);
  EXPECT_EQ(owner.Parameters[1], owner.SubColumns[0]);
  EXPECT_EQ(owner.Parameters[2], tree->Right->Right);
  const TExpToken* in = tree->Left->Right;
  EXPECT_EQ(in->Operator, epInSelect);
  EXPECT_EQ(in->Argument(1)->Kind, ekSubSelect);
  EXPECT_EQ(in->Argument(1)->SubQuery, reinterpret_cast<TDataQuery*>(&owner.Query));
  ReleaseTree(tree);

  // A failed parse gives its nodes back and registers none of its parameters.
  owner.Parameters.clear();
  // Both question marks have been read by the time the missing operand after "+" raises. An owner
  // told about them at once would be left with two pointers to released nodes.
  parser.SetText("a = ? AND b = ? +");
  parser.NextToken();
  EXPECT_THROW(parser.ParseExpression(SqlFlags), EKORVELEngineError);
  EXPECT_TRUE(owner.Parameters.empty());
}

// ---- Bounds on hostile texts ----

std::string Nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  // Nested(2, "(", "a", ")") gives "((a))".
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ExpressionParserTest, NestingIsRefusedPastItsLimit) {
  // Each parenthesis holds one primary; the innermost column is one more.
  EXPECT_EQ(Parse(Nested(MaxNestingDepth - 1, "(", "a", ")")), "a");
  const std::string tooDeep = "Expression nested too deeply in filter expression";
  EXPECT_EQ(ParseError(Nested(MaxNestingDepth, "(", "a", ")")).Detail, tooDeep);
  // Depths like this would exhaust the call stack if the parser recursed without a limit. The
  // lines below enter the recursion by other ways: a sign, a function argument and NOT.
  EXPECT_EQ(ParseError(Nested(100000, "(", "a", ")")).Detail, tooDeep);
  EXPECT_EQ(ParseError(Nested(100000, "-(", "a", ")")).Detail, tooDeep);
  EXPECT_EQ(ParseError(Nested(100000, "UPPER(", "a", ")")).Detail, tooDeep);
  EXPECT_EQ(ParseError(Nested(100000, "NOT (", "a", ")")).Detail, tooDeep);
  // There is no operand and no closing parenthesis either, but the depth limit is reached before
  // the parser can notice that.
  EXPECT_EQ(ParseError(Nested(100000, "(", "", "")).Detail, tooDeep);
}

// A chain of OR needs no nesting in the text, yet it groups to the left and makes the tree one
// level deeper with each operator, so it needs a limit of its own.
TEST(ExpressionParserTest, LongChainsAreRefusedPastTheTreeDepth) {
  std::string chain = "a";
  for (int i = 1; i < MaxTreeDepth / 2; ++i) chain += " OR a";
  EXPECT_NO_THROW(Parse(chain));
  for (int i = 0; i < MaxTreeDepth; ++i) chain += " OR a";
  EXPECT_EQ(ParseError(chain).Detail, "Expression nested too deeply in filter expression");
}

TEST(ExpressionParserTest, HugeTextsAndTreesAreBounded) {
  std::string list = "a IN (1";
  // The list is flat, so neither depth limit applies; the MaxNodesPerText + 1 constants alone are
  // more than the node limit.
  for (std::size_t i = 0; i < MaxNodesPerText; ++i) list += ",1";
  list += ")";
  EXPECT_EQ(ParseError(list).Detail, "Expression too large in filter expression");

  std::string huge(MaxTextSize, 'a');
  EXPECT_EQ(ParseError(huge).Detail, "Expression text too long in filter expression");
  // One character less leaves room for the closing zero, so the text fits exactly.
  huge.resize(MaxTextSize - 1);
  EXPECT_EQ(ParseError(huge).Code, 0);  // one long column name is fine
}

TEST(ExpressionParserTest, TextStopsAtItsFirstZero) {
  // The length is given because the string constructor would otherwise stop at the zero itself: 5
  // characters, the zero and 8 more make 14.
  EXPECT_EQ(Parse(std::string("a = 1\0 garbage", 14)), "(a = i:1)");
}

}  // namespace
}  // namespace korvel::sql
