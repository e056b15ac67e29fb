/*
 * Reads one SQL statement by recursive descent and fills a TDataQuery with its tables, fields,
 * conditions and options. ParseQuery picks the branch from the leading keyword, and the statement
 * methods then consume clauses in a fixed order, handing expressions to the shared expression
 * parser through ParseClause. Tokens come from that parser's single current position, so each
 * method must start on the token it expects and leave the first one it doesn't use. Join
 * conditions and WHERE end up in one AND tree, while further SELECTs of a UNION or an INSERT
 * become queries of their own, created by the statement and linked by pointer. Errors leave
 * through Fail and don't return.
 */
#include "engine/sql/sql_parser.h"

#include <charconv>
#include <limits>

#include "engine/values/language_drivers.h"
#include "engine/expressions/expression_tree.h"
#include "engine/expressions/keyword.h"
#include "engine/sql/query_statement.h"

namespace korvel::sql {

namespace {

// What each clause lets the expression parser accept. Of these four sets, WHERE's is the one that
// admits sub-selects; a join condition takes parameters but no sub-select, and a select item takes
// aggregates but no parameters.
constexpr std::uint32_t SelectItemFlags = pfAggregates | pfAllColumns | pfPredicates;
constexpr std::uint32_t WhereFlags = pfPredicates | pfParameters | pfSubSelects;
constexpr std::uint32_t JoinFlags = pfPredicates | pfParameters;
constexpr std::uint32_t ValueFlags = pfParameters;

// What may not be a bare table alias, because it continues the statement. FULL is here too,
// so that a full join meets its own message rather than naming the table FULL.
constexpr std::string_view SelectNotAliases[] = {
    "LEFT", "RIGHT", "INNER", "FULL", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP",
    "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION", "NOAUTOINC", "COMMIT"};
// The SELECT of INSERT ... SELECT may be followed by the INSERT's options.
constexpr std::size_t SelectOnlyNotAliases = std::size(SelectNotAliases) - 2;
// These lists follow the clauses their statement reads after its tables. A keyword added to that
// tail has to be added here too, or a table without an alias would swallow it as one.
constexpr std::string_view UpdateNotAliases[] = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE"};
constexpr std::string_view DeleteNotAliases[] = {
    "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE"};
// ON must follow the joined table, so no other word needs to be kept from being its bare alias.
constexpr std::string_view JoinNotAliases[] = {"ON"};

// Yields akNone for every function that isn't an aggregate, which is how ParseSelectItems tells
// SUM(x) from an ordinary function call.
std::uint8_t AggregateOf(std::uint8_t function) {
  switch (function) {
    case efSum: return akSum;
    case efRunSum: return akRunSum;
    case efMin: return akMin;
    case efMax: return akMax;
    case efAvg: return akAvg;
    case efCount: return akCount;
    default: return akNone;
  }
}

// Marks what the join planner is to look at: the nodes reached through NOT, AND and OR, and
// among them the comparisons between columns, with the side of the join they came from.
void MarkJoinCondition(TExpToken* node, std::uint8_t joinSide) {
  if (node == nullptr) return;
  // Set on every node visited, even one that is not descended into, such as a comparison or a
  // function call.
  node->JoinAnalysed = 1;
  if (node->Kind == ekUnary && node->Operator == eoNot) {
    MarkJoinCondition(node->Left, joinSide);
  } else if (node->Kind == ekBinary && (node->Operator == eoAnd || node->Operator == eoOr)) {
    MarkJoinCondition(node->Left, joinSide);
    MarkJoinCondition(node->Right, joinSide);
  } else if (node->Kind == ekBinary && node->Operator >= eoEqual &&
             node->Operator <= eoLessOrEqual && ReferencesColumn(node->Left) &&
             ReferencesColumn(node->Right)) {
    node->JoinSide = joinSide;
  }
}

// A changed column: a column reference names it; a string literal naming a column becomes a
// reference to that column.
void TakeColumn(TExpToken& node, std::string& column, std::string& table) {
  if (node.Kind == ekConstant && node.DataType == ftString && !node.IsNull &&
      !node.IsParameter) {
    // The name is copied out first, because the steps below turn the node into a column reference
    // and drop the value it was read from.
    std::string name(node.StringValue());
    node.Kind = ekColumn;
    node.Text = name;
    node.ColumnName = name;
    node.DataType = ftUnknown;
    node.SetValueSize(0);
  }
  if (node.Kind == ekColumn) {
    column = node.ColumnName;
    table = node.TableName;
  }
}

bool EndsWithDat(std::string_view name) {
  return name.size() >= 4 && SameKeyword(name.substr(name.size() - 4), ".DAT");
}

}  // namespace

// Binds to the statement's own expression parser rather than creating one, so both move the same
// current token and an expression continues exactly where the clause before it stopped.
TSqlParser::TSqlParser(TQueryStatement& statement)
    : Statement(statement), Parser(statement.Parser) {}

// ---- Tokens and errors --------------------------------------------------------------------

bool TSqlParser::IsAnyKeyword(TKeywords keywords) const {
  return IsAnyKeyword(TKeywordList(keywords.begin(), keywords.size()));
}

bool TSqlParser::IsAnyKeyword(TKeywordList keywords) const {
  for (std::string_view keyword : keywords) {
    if (IsKeyword(keyword)) return true;
  }
  return false;
}

bool TSqlParser::IsName() const {
  return IsToken(tcSymbol) || IsToken(tcBracketedName) || IsToken(tcQuotedString);
}

bool TSqlParser::IsSymbolOrString() const { return IsToken(tcSymbol) || IsToken(tcQuotedString); }

// Checks before advancing, so the message quotes the offending token. The same order matters
// wherever FailExpected is used: after Next it would report the wrong word.
void TSqlParser::ExpectKeyword(std::string_view keyword, std::string_view message) {
  if (!IsKeyword(keyword)) FailExpected(message);
  Next();
}

void TSqlParser::Fail(const std::string& message) const { Parser.RaiseError(message); }

void TSqlParser::FailExpected(std::string_view message) const {
  Fail(std::string(message) + ", instead found '" + Parser.TokenText() + "'");
}

std::int32_t TSqlParser::ParseInteger(std::string_view message) {
  std::int32_t value = 0;
  if (!IsToken(tcInteger)) FailExpected(message);
  std::string text = Parser.TokenText();
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token has to convert. 2147483648 sets the range error and is refused rather than
  // wrapped, and Next comes after the test so the message still shows it.
  if (error != std::errc() || end != text.data() + text.size()) FailExpected(message);
  Next();
  return value;
}

// Parses one expression under a clause's name and permissions. The scope object puts the previous
// context back on every exit, including an error thrown inside the expression, so nested clauses
// don't leave their name behind. A non-null text receives the source wording, taken between the
// mark set here and the end of the expression.
TExpTree TSqlParser::ParseClause(const char* context, std::uint32_t flags, TClauseLevel level,
                                 std::string* text) {
  TContextScope scope(Parser, context);
  Parser.MarkStart();
  TExpTree tree(level == clFull       ? Parser.ParseExpression(flags)
                : level == clAdditive ? Parser.ParseAdditive(flags)
                                      : Parser.ParsePrimary(flags));
  if (text != nullptr) *text = ShortString(Parser.MarkedText());
  return tree;
}

// ---- Statements ---------------------------------------------------------------------------

void TSqlParser::ParseStatement(TDataQuery& query) { ParseQuery(query, false, false); }

void TSqlParser::ParseSubSelect(TDataQuery& query) { ParseQuery(query, true, true); }

void TSqlParser::ParseQuery(TDataQuery& query, bool isSubQuery, bool inParentheses) {
  // A query is read once; a second call returns without consuming a token. The flag is set before
  // parsing starts, so a query whose parsing failed also counts as parsed.
  if (query.Parsed) return;
  query.Parsed = true;
  // ParseSelect skips its first token unseen, so SELECT has to be verified before the chain is
  // entered.
  auto select = [&] {
    if (!IsKeyword("SELECT")) FailExpected("SELECT keyword expected");
    query.StatementKind = skSelect;
    ParseSelectChain(query);
  };
  // For a sub-query the caller has already consumed any opening parenthesis; inParentheses tells
  // ParseSelect to expect the closing one. In the branch below, a parenthesis at the start of a
  // statement is consumed here instead.
  if (isSubQuery) {
    query.IsSubQuery = true;
    query.InParentheses = inParentheses;
    query.LiveRequested = true;
    select();
  } else if (IsToken('(')) {
    Next();
    query.InParentheses = true;
    select();
  } else if (IsKeyword("SELECT")) {
    select();
  } else if (IsKeyword("INSERT")) {
    query.StatementKind = skInsert;
    ParseInsert(query);
  } else if (IsKeyword("UPDATE")) {
    query.StatementKind = skUpdate;
    ParseUpdate(query);
  } else if (IsKeyword("DELETE")) {
    query.StatementKind = skDelete;
    ParseDelete(query);
  } else if (IsKeyword("CREATE")) {
    Next();
    if (IsKeyword("TABLE")) {
      query.StatementKind = skCreateTable;
      Next();
      ParseCreateTable(query);
    } else if (IsAnyKeyword({"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING",
                             "NOCASE"})) {
      // The current word is left in place, unlike TABLE above, because it may be a modifier such
      // as UNIQUE that ParseCreateIndex has to see. StatementKind is set before the branch's
      // parser runs, since ParseEnd builds its message from it.
      query.StatementKind = skCreateIndex;
      ParseCreateIndex(query);
    } else {
      FailExpected(
          "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected");
    }
  } else if (IsKeyword("ALTER")) {
    Next();
    ExpectKeyword("TABLE", "TABLE keyword expected");
    query.StatementKind = skAlterTable;
    ParseAlterTable(query);
  } else if (IsKeyword("DROP")) {
    Next();
    if (IsKeyword("TABLE")) {
      query.StatementKind = skDropTable;
      Next();
      ParseDropTable(query);
    } else if (IsKeyword("INDEX")) {
      query.StatementKind = skDropIndex;
      Next();
      ParseDropIndex(query);
    } else {
      FailExpected("TABLE or INDEX keyword expected");
    }
  } else if (IsKeyword("START")) {
    Next();
    // TRANSACTION is checked but not consumed: ParseTransaction begins by skipping one token,
    // which for the other two kinds is ROLLBACK or COMMIT itself.
    if (!IsKeyword("TRANSACTION")) FailExpected("TRANSACTION keyword expected");
    query.StatementKind = skStartTransaction;
    ParseTransaction(query);
  } else if (IsKeyword("ROLLBACK")) {
    query.StatementKind = skRollback;
    ParseTransaction(query);
  } else if (IsKeyword("COMMIT")) {
    query.StatementKind = skCommit;
    ParseTransaction(query);
  } else {
    FailExpected("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected");
  }
}

// After a semicolon the next statement's first token is current, so statements in one text can be
// read in turn. The end of the text is accepted without being consumed.
void TSqlParser::ParseEnd(const TDataQuery& query) {
  if (IsToken(';')) {
    Next();
    return;
  }
  if (!IsToken(tcEnd)) {
    FailExpected("End of " + std::string(StatementKindName(query.StatementKind)) +
                 " statement expected");
  }
}

void TSqlParser::ParseTransaction(TDataQuery& query) {
  Next();  // TRANSACTION, ROLLBACK or COMMIT
  // WORK is optional after COMMIT and ROLLBACK, and FLUSH is accepted for COMMIT alone, after WORK
  // if both are given: COMMIT WORK FLUSH.
  if (query.StatementKind != skStartTransaction && IsKeyword("WORK")) Next();
  if (query.StatementKind == skCommit && IsKeyword("FLUSH")) {
    query.CommitFlush = true;
    Next();
  }
  ParseEnd(query);
}

// ---- SELECT -------------------------------------------------------------------------------

// The parts after UNION are read one after the other, not inside one another, so a long
// chain costs no stack.
void TSqlParser::ParseSelectChain(TDataQuery& query) {
  ParseSelect(query);
  // A sub-select of IN (...) ends with its parenthesis: a UNION after it is the outer query's.
  const bool unionAllowed = !(query.IsSubQuery && query.InParentheses &&
                              (Statement.MasterQuery == nullptr ||
                               Statement.MasterQuery->InsertQuery != &query));
  // This pointer, like the caller's query reference, is held across Statement.NewQuery calls, so
  // creating a query must never move the existing ones.
  TDataQuery* last = &query;
  while (unionAllowed && IsKeyword("UNION")) {
    // The first SELECT reads its own ORDER BY, because it can't yet know that a UNION follows.
    // Finding one here means it stood before UNION; the order of a union is given once, after the
    // last part.
    if (query.HasOrderBy()) Fail("You cannot use an ORDER BY clause within a UNIONed query");
    Next();
    bool all = IsKeyword("ALL");
    if (all) Next();
    TDataQuery& part = Statement.NewQuery();
    part.Parsed = true;
    part.StatementKind = skSelect;
    part.IsUnionPart = true;
    // Links each part to its direct predecessor, not to the first query, and UnionAll sits on the
    // left of the pair it joins. For a UNION ALL b UNION c, a points to b with UnionAll true, b
    // points to c with it false, and c's UnionMaster is b.
    part.UnionMaster = last;
    part.LiveRequested = true;
    last->UnionNext = &part;
    last->UnionAll = all;
    if (IsToken('(')) {
      Next();
      part.InParentheses = true;
    }
    if (!IsKeyword("SELECT")) FailExpected("SELECT keyword expected");
    ParseSelect(part);
    last = &part;
  }
  if (last != &query) {
    // ParseSelect skips ORDER BY for union parts, so one after the last part is still unread and
    // is stored on the first query, which stands for the whole union.
    ParseOrderBy(query);
    // A TOP right after the last part, with no parenthesis closing that part and no ORDER BY
    // between, was read as the part's own: it is the whole union's.
    if (!query.HasOrderBy() && !last->InParentheses && last->TopCount >= 0) {
      query.TopCount = last->TopCount;
      // A count of zero or more means TOP was given and -1 means it was not, so the limit moves to
      // the first query and no longer cuts the last part by itself. For SELECT x FROM a UNION
      // SELECT x FROM b TOP 5, the first query ends with 5 and the second with -1.
      last->TopCount = -1;
    }
    ParseTop(query);
  }
  // A sub-query is followed by the rest of its outer statement, which does its own end check.
  if (!query.IsSubQuery) ParseEnd(query);
}

void TSqlParser::ParseSelect(TDataQuery& query) {
  Next();  // SELECT
  if (IsKeyword("ALL")) Next();
  if (IsKeyword("DISTINCT")) {
    query.Distinct = true;
    Next();
  }
  ParseSelectItems(query);
  if (IsKeyword("INTO")) ParseInto(query);
  ExpectKeyword("FROM", "FROM keyword expected");
  // The SELECT of an INSERT needs the longer list. In INSERT INTO a SELECT * FROM b COMMIT FLUSH,
  // COMMIT would otherwise become the alias of b and the INSERT would never see its option.
  const bool insertSelect =
      Statement.MasterQuery != nullptr && Statement.MasterQuery->InsertQuery == &query;
  ParseSources(query,
               TKeywordList(SelectNotAliases).first(insertSelect ? std::size(SelectNotAliases)
                                                                 : SelectOnlyNotAliases),
               "Table name expected after FROM keyword", nullptr);
  if (IsKeyword("FULL")) {
    Fail("Full outer joins are currently not supported in KORVEL SQL SELECT statements");
  }
  ParseWhere(query);
  if (IsKeyword("GROUP")) {
    Next();
    ExpectKeyword("BY", "BY keyword expected after GROUP keyword");
    ParseGroupBy(query);
  }
  if (IsKeyword("HAVING")) {
    Next();
    query.Having = ParseClause("HAVING clause", pfAggregates, clFull, nullptr);
  }
  // A union part leaves ORDER BY for ParseSelectChain, which attaches it to the first query.
  if (!query.IsUnionPart) ParseOrderBy(query);
  ParseSelectOptions(query);
  // The closing parenthesis comes after the options, so ORDER BY, TOP and the rest may stand
  // inside it.
  if (query.InParentheses) {
    if (!IsToken(')')) FailExpected("Right parentheses expected after SELECT statement");
    Next();
  }
}

// Reads the select list up to INTO or FROM. An item is a plain column, an aggregate at the root of
// its expression, or another expression without aggregates; each kind fills the TResultField
// differently, and an alias overrides the display name in all three.
void TSqlParser::ParseSelectItems(TDataQuery& query) {
  for (;;) {
    auto field = std::make_unique<TResultField>();
    field->Expression =
        ParseClause("source column expression", SelectItemFlags, clFull, &field->ExpressionText);
    std::string alias;
    bool hasAlias = false;
    if (IsKeyword("AS")) {
      Next();
      if (!IsName()) FailExpected("Symbol or string expected after AS keyword");
      // A bare name after the expression is an alias, except the two keywords that may follow the
      // list. AS lifts that exception, so AS FROM is a valid alias.
      hasAlias = true;
    } else if (IsName() && !IsKeyword("INTO") && !IsKeyword("FROM")) {
      hasAlias = true;
    }
    if (hasAlias) {
      alias = Parser.TokenText();
      Next();
      // A qualified alias keeps its last part: AS t.total gives total.
      if (IsToken('.')) {
        Next();
        if (!IsName()) FailExpected("Symbol or string expected after table correlation name");
        alias = Parser.TokenText();
        Next();
      }
    }

    TExpToken& node = *field->Expression;
    const std::uint8_t aggregate = node.Kind == ekFunction ? AggregateOf(node.Operator) : std::uint8_t{akNone};
    if (node.Kind == ekColumn) {
      field->ColumnName = node.ColumnName;
      field->TableName = node.TableName;
      // The star is no usable heading, so DisplayName is left unset for it.
      if (node.ColumnName != "*") field->DisplayName = node.ColumnName;
    } else if (aggregate != akNone) {
      field->Aggregate = aggregate;
      TExpToken* argument = node.Argument(0);
      // SUM(x) passes, SUM(MAX(x)) is refused here, and SUM(x) + 1 is refused below because its
      // root is the addition rather than the aggregate.
      if (ContainsAggregate(argument)) Fail("Aggregate functions cannot be nested");
      if (argument != nullptr && argument->Kind == ekColumn) {
        field->ColumnName = argument->ColumnName;
        field->TableName = argument->TableName;
      } else {
        // Also reached when the function has no argument, as the pointer is then null. SUM(x)
        // records x as its column, while SUM(x * 2) has to be evaluated per row and is marked as
        // an expression.
        field->IsExpression = true;
      }
    } else {
      if (ContainsAggregate(&node)) Fail("Aggregate functions cannot be used within expressions");
      field->IsExpression = true;
    }
    if (hasAlias) field->DisplayName = ShortString(alias);
    query.ResultFields.push_back(std::move(field));
    if (!IsToken(',')) break;
    Next();
  }
  const TResultField& first = *query.ResultFields.front();
  // True for a lone unqualified star. Both t.* and *, x leave it false.
  query.SelectStar = query.ResultFields.size() == 1 && first.Expression->Kind == ekColumn &&
                     first.ColumnName == "*" && first.TableName.empty();
}

void TSqlParser::ParseInto(TDataQuery& query) {
  // Union parts, sub-selects and the SELECT of an INSERT are separate queries, so this test
  // refuses INTO in all of them.
  if (&query != Statement.MasterQuery) Fail("The INTO clause can only be used with the master query");
  Next();
  query.IntoGiven = true;
  query.LiveRequested = false;
  if (IsKeyword("MEMORY")) {
    Next();
    query.IntoMemory = true;
    // The name is optional after MEMORY, so FROM has to be ruled out: in INTO MEMORY FROM t it
    // begins the next clause.
    if (IsSymbolOrString() && !IsKeyword("FROM")) {
      query.IntoTable = Parser.TokenText();
      Next();
    }
    return;
  }
  query.IntoTable = ParseTablePath("Result table name expected in INTO clause", true);
}

// Takes one name or two joined by a backslash. A longer path has to come as a quoted string, which
// arrives as a single token.
std::string TSqlParser::ParseTablePath(std::string_view missing, bool bracketsAllowed) {
  auto isName = [&] { return bracketsAllowed ? IsName() : IsSymbolOrString(); };
  if (!isName()) FailExpected(missing);
  std::string path = Parser.TokenText();
  Next();
  if (IsToken('\\')) {
    Next();
    if (!isName()) FailExpected(missing);
    path += '\\';
    path += Parser.TokenText();
    Next();
  }
  return path;
}

// Splits a table path into directory and name, with the name as the default correlation name.
// "C:/data/orders.dat" gives database "C:\data" and table "orders"; "C:orders" gives "C:" and
// "orders". A null counter means parentheses aren't allowed, so one fails as a missing table name.
// Opening parentheses are only counted here; ParseJoin matches the closing ones.
std::unique_ptr<TSourceTable> TSqlParser::ParseTableReference(int* openParentheses,
                                                              std::string_view missing) {
  if (openParentheses != nullptr) {
    while (IsToken('(')) {
      ++*openParentheses;
      Next();
    }
  }
  auto table = std::make_unique<TSourceTable>();
  if (IsKeyword("MEMORY")) {
    table->IsMemory = true;
    Next();
  }
  std::string path = ParseTablePath(missing, false);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string name = path;
  // A memory table has no directory, so its path is not split.
  if (table->IsMemory) {
    table->DatabaseName = "Memory";
  } else if (std::size_t split = path.find_last_of("\\:"); split != std::string::npos) {
    // A drive alone ("C:") is a directory name of its own.
    table->DatabaseName = path.substr(0, path[split] == ':' ? split + 1 : split);
    name = path.substr(split + 1);
  }
  if (EndsWithDat(name)) name.resize(name.size() - 4);
  table->TableName = ShortString(name);
  table->CorrelationName = table->TableName;
  return table;
}

// Returns false without consuming anything when no alias follows. The list is consulted for a bare
// alias alone: FROM t AS left names the table, while FROM t LEFT starts a join.
bool TSqlParser::ParseAlias(std::string& alias, TKeywordList notAliases) {
  if (IsKeyword("AS")) {
    Next();
    if (!IsSymbolOrString()) FailExpected("Symbol or string expected after AS keyword");
  } else if (!IsSymbolOrString() || IsAnyKeyword(notAliases)) {
    return false;
  }
  alias = ShortString(Parser.TokenText());
  Next();
  return true;
}

// Takes ownership of the table. Its correlation name must be final before the call, because the
// duplicate test compares that name: joining a table to itself passes only if an alias tells the
// two apart.
void TSqlParser::AddSourceTable(TDataQuery& query, std::unique_ptr<TSourceTable> table,
                                bool atFront) {
  if (query.SourceTables.size() >= MaxSourceTables) {
    Fail("Maximum number of source tables (" + std::to_string(MaxSourceTables) + ") exceeded");
  }
  if (query.FindSourceTable(table->CorrelationName) != nullptr) {
    Fail("Duplicate table correlation name '" + table->CorrelationName +
         "' found in source tables");
  }
  // Records the written position before the insertion can change it. In FROM a RIGHT JOIN b, b
  // goes to the front, giving b, a with NamedOrder 1 and 0. The table limit keeps the value within
  // 16 bits.
  table->NamedOrder = static_cast<std::int16_t>(query.SourceTables.size());
  if (atFront) {
    query.SourceTables.insert(query.SourceTables.begin(), std::move(table));
  } else {
    query.SourceTables.push_back(std::move(table));
  }
}

void TSqlParser::ParseSources(TDataQuery& query, TKeywordList notAliases,
                              std::string_view firstMissing, const TSourceTable* updated) {
  // Counts join parentheses still open, shared with ParseJoin. For FROM ((a JOIN b ON ...) JOIN c
  // ON ...) it is 2 after a, 1 after the first condition and 0 after the second.
  int openParentheses = 0;
  for (bool first = true;; first = false) {
    auto table = ParseTableReference(&openParentheses, firstMissing);
    std::string alias;
    const bool hasAlias = ParseAlias(alias, notAliases);
    if (hasAlias) table->CorrelationName = alias;
    if (first && updated != nullptr) {
      // UPDATE ... FROM names the updated table first again; it is the source already.
      if (table->IsMemory != updated->IsMemory ||
          !SameKeyword(table->TableName, updated->TableName) ||
          (hasAlias && !SameKeyword(alias, updated->CorrelationName))) {
        Fail("The first source table specified in FROM clause must match the table being "
             "updated in the UPDATE statement");
      }
    } else {
      // When updated is given, the first table is compared and then dropped; adding it again would
      // fail as a duplicate correlation name.
      AddSourceTable(query, std::move(table), false);
    }
    if (!first) query.MultipleTables = true;
    for (;;) {
      // The side is 1 for an inner, 2 for a left and 3 for a right join. Each branch stops with
      // JOIN as the current token, so the single Next below skips it for all of them.
      std::uint8_t joinSide;
      if (IsKeyword("JOIN")) {
        joinSide = 1;
      } else if (IsKeyword("INNER")) {
        Next();
        if (!IsKeyword("JOIN")) FailExpected("JOIN keyword expected after INNER keyword");
        joinSide = 1;
      } else if (IsKeyword("LEFT") || IsKeyword("RIGHT")) {
        const bool left = IsKeyword("LEFT");
        Next();
        if (IsKeyword("OUTER")) Next();
        if (!IsKeyword("JOIN")) {
          FailExpected(left ? "JOIN keyword expected after LEFT or OUTER keyword"
                            : "JOIN keyword expected after RIGHT or OUTER keyword");
        }
        joinSide = left ? 2 : 3;
      } else {
        break;
      }
      Next();
      ParseJoin(query, joinSide, openParentheses);
    }
    if (!IsToken(',')) break;
    Next();
  }
  if (openParentheses > 0) Fail("Mismatched join parentheses");
}

// Reads table, alias and condition, then the parentheses that end after this join. The table is
// registered after its condition has been read, and the condition is then added to the query's one
// tree.
void TSqlParser::ParseJoin(TDataQuery& query, int joinSide, int& openParentheses) {
  auto table = ParseTableReference(&openParentheses, "Table name expected after JOIN keyword");
  std::string alias;
  if (ParseAlias(alias, JoinNotAliases)) table->CorrelationName = alias;
  ExpectKeyword("ON", "ON keyword expected in JOIN clause");
  TExpTree condition = ParseClause("WHERE or JOIN clause", JoinFlags, clFull, nullptr);
  // Must run before AddCondition merges the tree. Marking from the merged root would also walk the
  // conditions of earlier joins and overwrite their JoinSide.
  MarkJoinCondition(condition.get(), static_cast<std::uint8_t>(joinSide));
  while (IsToken(')')) {
    if (openParentheses == 0) {
      // The parenthesis that closes a parenthesised SELECT is its own.
      if (query.InParentheses) break;
      Fail("Mismatched join parentheses");
    }
    --openParentheses;
    Next();
  }
  AddSourceTable(query, std::move(table), joinSide == 3);
  AddCondition(query, std::move(condition));
  query.MultipleTables = true;
}

// Takes ownership and nests to the left: c1, c2 and c3 become (c1 AND c2) AND c3, so every further
// condition deepens the tree by one level. The new node exists before either child is released, so
// a failed allocation loses neither of them.
void TSqlParser::AddCondition(TDataQuery& query, TExpTree condition) {
  if (!query.Condition) {
    query.Condition = std::move(condition);
    return;
  }
  TExpTree node(NewToken());
  node->Kind = ekBinary;
  node->Operator = eoAnd;
  node->Text = "AND";
  node->DataType = ftBoolean;
  node->SetValueSize(2);
  node->Left = query.Condition.release();
  node->Right = condition.release();
  query.Condition = std::move(node);
}

void TSqlParser::ParseWhere(TDataQuery& query) {
  if (!IsKeyword("WHERE")) return;
  Next();
  // Joined to the ON conditions with AND. It isn't passed to MarkJoinCondition, so its nodes lack
  // the join marks.
  AddCondition(query, ParseClause("WHERE or JOIN clause", WhereFlags, clFull, nullptr));
}

// Shared by GROUP BY and ORDER BY. An item is a column, a qualified column or a number, and the
// number is stored without checking it against the select list here.
void TSqlParser::ParseOrderItem(TGroupByField& item, std::string_view clause) {
  const std::string missing =
      "Column name or column number expected in " + std::string(clause) + " clause";
  if (IsName()) {
    item.ColumnName = ShortString(Parser.TokenText());
    Next();
    if (IsToken('.')) {
      Next();
      if (!IsName()) FailExpected(missing);
      // Until the dot is seen the first name is taken for the column. For t.c, "t" is moved to
      // TableName and "c" then replaces it as the column.
      item.TableName = std::move(item.ColumnName);
      item.ColumnName = ShortString(Parser.TokenText());
      Next();
    }
  } else if (IsToken(tcInteger)) {
    item.ColumnNumber = ParseInteger(missing);
  } else {
    FailExpected(missing);
  }
}

void TSqlParser::ParseGroupBy(TDataQuery& query) {
  for (;;) {
    ParseOrderItem(query.GroupBy.emplace_back(), "GROUP BY");
    if (!IsToken(',')) break;
    Next();
  }
}

void TSqlParser::ParseOrderBy(TDataQuery& query) {
  if (!IsKeyword("ORDER")) return;
  Next();
  ExpectKeyword("BY", "BY keyword expected after ORDER keyword");
  for (;;) {
    // The reference is valid until the next emplace_back, so the item has to be completed within
    // its own pass of the loop.
    TOrderByField& item = query.OrderBy.emplace_back();
    ParseOrderItem(item, "ORDER BY");
    if (IsKeyword("ASC") || IsKeyword("ASCENDING")) {
      Next();
    } else if (IsKeyword("DESC") || IsKeyword("DESCENDING")) {
      item.Descending = true;
      Next();
    }
    if (!IsToken(',')) break;
    Next();
  }
  // Read once after the whole list, so it applies to every column of the ordering rather than to
  // the last one.
  if (IsKeyword("NOCASE")) {
    query.OrderNoCase = true;
    Next();
  }
}

void TSqlParser::ParseTop(TDataQuery& query) {
  if (!IsKeyword("TOP")) return;
  Next();
  query.TopCount = ParseInteger("Integer value expected after TOP keyword");
}

// The options are read in this order alone. One that comes too early or is repeated stays unread
// and is reported by whatever check follows, such as the end of the statement.
void TSqlParser::ParseSelectOptions(TDataQuery& query) {
  ParseTop(query);
  if (IsKeyword("WITH")) {
    Next();
    ExpectKeyword("LOCKS", "LOCKS keyword expected after WITH keyword");
    query.WithLocks = true;
  }
  ParseLanguage(query);
  ParseEncrypted(query);
  if (IsKeyword("NOJOINOPTIMIZE")) {
    query.NoJoinOptimize = true;
    Next();
  }
}

void TSqlParser::ParseLanguage(TDataQuery& query) {
  if (!IsKeyword("LANGUAGE")) return;
  Next();
  std::string language = Parser.TokenText();
  if (!index::LocaleNameExists(language)) {
    Fail("Invalid language constant '" + language + "' specified after LANGUAGE keyword");
  }
  // The language has to be resolved first, because sort names are looked up within it; SORT is
  // therefore accepted only after LANGUAGE.
  query.LanguageId = index::LanguageIdOfName(language);
  query.LanguageGiven = true;
  Next();
  if (!IsKeyword("SORT")) return;
  Next();
  std::string sort = Parser.TokenText();
  if (!index::SortOrderNameExists(query.LanguageId, sort)) {
    Fail("Invalid sort constant '" + sort + "' specified after SORT keyword");
  }
  query.SortId = index::SortIdOfName(query.LanguageId, sort);
  query.SortGiven = true;
  Next();
}

void TSqlParser::ParseEncrypted(TDataQuery& query) {
  if (!IsKeyword("ENCRYPTED")) return;
  Next();
  ExpectKeyword("WITH", "WITH keyword expected after ENCRYPTED keyword");
  std::string password = ShortString(Parser.TokenText());
  Next();
  query.EncryptionGiven = true;
  query.EncryptResult = !password.empty();
  query.ResultPassword = query.EncryptResult ? password : std::string();
}

// Accepts COMMIT INTERVAL n, the same followed by FLUSH, or COMMIT FLUSH. COMMIT with neither word
// is an error, and CommitIntervalGiven separates a stated interval from the default.
void TSqlParser::ParseCommitOptions(TDataQuery& query) {
  if (!IsKeyword("COMMIT")) return;
  Next();
  if (IsKeyword("INTERVAL")) {
    Next();
    query.CommitInterval = ParseInteger("Integer value expected after INTERVAL keyword");
    query.CommitIntervalGiven = true;
    if (IsKeyword("FLUSH")) {
      query.CommitFlush = true;
      Next();
    }
  } else if (IsKeyword("FLUSH")) {
    query.CommitFlush = true;
    Next();
  } else {
    FailExpected("INTERVAL and/or FLUSH keywords expected after COMMIT keyword");
  }
}

// ---- INSERT, UPDATE, DELETE ---------------------------------------------------------------

void TSqlParser::ParseInsert(TDataQuery& query) {
  Next();  // INSERT
  ExpectKeyword("INTO", "INTO keyword expected");
  if (!IsSymbolOrString()) FailExpected("Table name expected after INTO clause");
  // No parenthesis counter is passed, because a parenthesis after the table name opens the column
  // list or the SELECT.
  auto table = ParseTableReference(nullptr, "Table name expected after INTO keyword");
  if (IsSymbolOrString() && !IsKeyword("VALUES") && !IsKeyword("SELECT")) {
    table->CorrelationName = ShortString(Parser.TokenText());
    Next();
  }
  AddSourceTable(query, std::move(table), false);

  auto insertSelect = [&](bool inParentheses) {
    TDataQuery& select = Statement.NewQuery();
    // Has to be set before ParseQuery runs: ParseSelect and ParseSelectChain compare against this
    // pointer to allow the INSERT's trailing options and a UNION after a parenthesised SELECT.
    query.InsertQuery = &select;
    ParseQuery(select, true, inParentheses);
  };
  bool allColumns = true;
  if (IsToken('(')) {
    Next();
    if (IsKeyword("SELECT")) {
      // The star stands for all columns, as no list was given. It also keeps the check further
      // down from adding a second one.
      query.UpdateFields.emplace_back().ColumnName = "*";
      insertSelect(true);
    } else {
      allColumns = false;
      for (;;) {
        TUpdateField& field = query.UpdateFields.emplace_back();
        field.ColumnExpression = ParseClause("table column", 0, clFull, &field.ColumnText);
        TakeColumn(*field.ColumnExpression, field.ColumnName, field.TableName);
        if (!IsToken(',')) break;
        Next();
      }
      if (!IsToken(')')) FailExpected("Right parentheses expected after list of table columns");
      Next();
    }
  }
  if (allColumns && query.UpdateFields.empty()) query.UpdateFields.emplace_back().ColumnName = "*";
  // Still null unless a parenthesised SELECT directly followed the table; that one has already
  // supplied the rows, so VALUES is not looked for.
  if (query.InsertQuery == nullptr) {
    if (IsKeyword("VALUES")) {
      Next();
      if (!IsToken('(')) FailExpected("Left parentheses expected after VALUES keyword");
      Next();
      for (;;) {
        TUpdateValue& value = query.UpdateValues.emplace_back();
        value.ValueExpression = ParseClause("value expression", ValueFlags, clFull, &value.ValueText);
        if (!IsToken(',')) break;
        Next();
      }
      if (!IsToken(')')) FailExpected("Right parentheses expected after list of values");
      Next();
    } else if (IsKeyword("SELECT")) {
      insertSelect(false);
    } else {
      FailExpected("VALUES or SELECT  keyword expected");
    }
  }
  if (IsKeyword("NOAUTOINC")) {
    query.NoAutoInc = true;
    Next();
  }
  ParseCommitOptions(query);
  ParseEnd(query);
}

void TSqlParser::ParseUpdate(TDataQuery& query) {
  Next();  // UPDATE
  auto table = ParseTableReference(nullptr, "Table name expected");
  if (IsKeyword("AS")) {
    Next();
    if (!IsName()) FailExpected("Symbol or string expected after AS keyword");
    table->CorrelationName = ShortString(Parser.TokenText());
    Next();
  } else if (IsSymbolOrString() && !IsKeyword("SET")) {
    table->CorrelationName = ShortString(Parser.TokenText());
    Next();
  }
  AddSourceTable(query, std::move(table), false);
  // Points at the table object itself, which its unique_ptr keeps in place. It stays valid while
  // ParseSources grows the list, even when a right join inserts at the front.
  const TSourceTable* updated = query.SourceTables.front().get();

  ExpectKeyword("SET", "SET keyword expected");
  for (;;) {
    TUpdateField& field = query.UpdateFields.emplace_back();
    // Reads a primary, not a full expression: otherwise the = in SET a = 1 would be taken as a
    // comparison and the assignment check below would never find it.
    field.ColumnExpression = ParseClause("table column", 0, clPrimary, &field.ColumnText);
    TakeColumn(*field.ColumnExpression, field.ColumnName, field.TableName);
    if (!IsToken('=')) FailExpected("Assignment (=) operator expected after column name");
    Next();
    // Fields and values are paired by position, so each pass appends exactly one to both lists.
    TUpdateValue& value = query.UpdateValues.emplace_back();
    value.ValueExpression = ParseClause("value expression", ValueFlags, clFull, &value.ValueText);
    if (!IsToken(',')) break;
    Next();
  }
  if (IsKeyword("FROM")) {
    Next();
    // The updated table must be named first again here, and further tables or joins may follow it.
    ParseSources(query, UpdateNotAliases, "Table name expected after FROM keyword", updated);
  }
  ParseWhere(query);
  if (IsKeyword("NOAUTOINC")) {
    query.NoAutoInc = true;
    Next();
  }
  ParseCommitOptions(query);
  if (IsKeyword("NOJOINOPTIMIZE")) {
    query.NoJoinOptimize = true;
    Next();
  }
  ParseEnd(query);
}

// The first table after FROM is registered like any other source, so joins and aliases work as in
// a SELECT. The options come in a fixed order, with COMMIT before NOJOINOPTIMIZE.
void TSqlParser::ParseDelete(TDataQuery& query) {
  Next();  // DELETE
  ExpectKeyword("FROM", "FROM keyword expected");
  ParseSources(query, DeleteNotAliases, "Table name expected after FROM keyword", nullptr);
  ParseWhere(query);
  ParseCommitOptions(query);
  if (IsKeyword("NOJOINOPTIMIZE")) {
    query.NoJoinOptimize = true;
    Next();
  }
  ParseEnd(query);
}

}  // namespace korvel::sql
