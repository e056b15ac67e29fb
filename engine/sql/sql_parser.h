#pragma once
// The grammar of the SQL dialect, read through the statement's expression parser: keywords
// with IsKeyword and NextToken, every expression with the expression parser under the
// clause's context and flags. Statement-level errors carry their message alone; errors inside
// an expression end in " in " and the clause's context. Both are KORVEL_SQLPARSE.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/sql/data_query.h"
#include "engine/expressions/expression_parser.h"

namespace korvel::sql {

class TQueryStatement;

//! At most this many source tables per query: each join adds a level to the condition tree,
//! which every later walker of the tree recurses through.
inline constexpr std::size_t MaxSourceTables = 256;

class TSqlParser {
public:
  explicit TSqlParser(TQueryStatement& statement);

  //! One whole statement from the current token on, through its ";" or the end of the text.
  void ParseStatement(TDataQuery& query);
  //! The sub-select of IN (...) from its SELECT keyword through its closing parenthesis.
  void ParseSubSelect(TDataQuery& query);

private:
  using TKeywords = std::initializer_list<std::string_view>;
  //! Keywords that end a list of names (a bare alias may not be one of them).
  using TKeywordList = std::span<const std::string_view>;
  //! Sets the parser's context for the life of the scope, so that a clause's messages name it.
  class TContextScope {
  public:
    TContextScope(TExpressionParser& parser, const char* context)
        : Parser(parser), Saved(parser.Context) {
      Parser.Context = context;
    }
    ~TContextScope() { Parser.Context = std::move(Saved); }
    TContextScope(const TContextScope&) = delete;
    TContextScope& operator=(const TContextScope&) = delete;

  private:
    TExpressionParser& Parser;
    std::string Saved;
  };
  //! How much of an expression a clause takes.
  enum TClauseLevel { clFull, clAdditive, clPrimary };

  // Statement kinds.
  void ParseQuery(TDataQuery& query, bool isSubQuery, bool inParentheses);
  void ParseSelectChain(TDataQuery& query);
  void ParseSelect(TDataQuery& query);
  void ParseInsert(TDataQuery& query);
  void ParseUpdate(TDataQuery& query);
  void ParseDelete(TDataQuery& query);
  void ParseTransaction(TDataQuery& query);
  void ParseEnd(const TDataQuery& query);

  // SELECT clauses.
  void ParseSelectItems(TDataQuery& query);
  void ParseInto(TDataQuery& query);
  void ParseSources(TDataQuery& query, TKeywordList notAliases, std::string_view firstMissing,
                    const TSourceTable* updated);
  void ParseJoin(TDataQuery& query, int joinSide, int& openParentheses);
  void ParseGroupBy(TDataQuery& query);
  void ParseOrderBy(TDataQuery& query);
  void ParseTop(TDataQuery& query);
  void ParseSelectOptions(TDataQuery& query);
  void ParseLanguage(TDataQuery& query);
  void ParseEncrypted(TDataQuery& query);
  void ParseCommitOptions(TDataQuery& query);
  void ParseWhere(TDataQuery& query);

  // Pieces.
  std::unique_ptr<TSourceTable> ParseTableReference(int* openParentheses, std::string_view missing);
  void AddSourceTable(TDataQuery& query, std::unique_ptr<TSourceTable> table, bool atFront);
  bool ParseAlias(std::string& alias, TKeywordList notAliases);
  std::string ParseTablePath(std::string_view missing, bool bracketsAllowed);
  void AddCondition(TDataQuery& query, TExpTree condition);
  void ParseOrderItem(TGroupByField& item, std::string_view clause);
  TExpTree ParseClause(const char* context, std::uint32_t flags, TClauseLevel level,
                       std::string* text);

  // Definition statements.
  void ParseCreateTable(TDataQuery& query);
  void ParseCreateIndex(TDataQuery& query);
  void ParseAlterTable(TDataQuery& query);
  void ParseDropTable(TDataQuery& query);
  void ParseDropIndex(TDataQuery& query);
  void ParseDefinitionTable(TDataQuery& query, std::string_view missing);
  void ParseIfNotExists(TDataQuery& query);
  void ParseIfExists(TDataQuery& query);
  std::string ParseColumnName();
  void ParseColumnType(TCreateField& field, bool optional);
  void ParseColumnOptions(TCreateField& field, bool atAllowed);
  bool StartsPrimaryKey() const;
  void ParsePrimaryKey(TCreateIndex& index);
  void ParseIndexOptions(TCreateIndex& index);
  void ParseIndexColumns(TCreateIndex& index, const char* leftMissing,
                         const char* rightMissing);
  void ParseCompression(TCreateIndex& index);
  void ParseTableOptions(TDataQuery& query, bool alter);
  void ParseTextIndex(TDataQuery& query);
  std::string ParseConstantText(const char* context, const char* emptyMessage);
  //! An integer literal that fits 32 bits; otherwise message + ", instead found '...'".
  std::int32_t ParseInteger(std::string_view message);

  // Tokens and errors.
  bool IsKeyword(std::string_view keyword) const { return Parser.IsKeyword(keyword); }
  bool IsAnyKeyword(TKeywords keywords) const;
  bool IsAnyKeyword(TKeywordList keywords) const;
  bool IsToken(std::uint8_t tokenClass) const { return Parser.IsToken(tokenClass); }
  //! A symbol, a bracketed name or a quoted string.
  bool IsName() const;
  //! A symbol or a quoted string.
  bool IsSymbolOrString() const;
  void Next() { Parser.NextToken(); }
  void ExpectKeyword(std::string_view keyword, std::string_view message);
  [[noreturn]] void Fail(const std::string& message) const;
  //! message + ", instead found '" + token + "'".
  [[noreturn]] void FailExpected(std::string_view message) const;

  TQueryStatement& Statement;
  TExpressionParser& Parser;
};

}  // namespace korvel::sql
