#pragma once
// One SELECT block of an SQL statement (the statement's master query, a UNION part, a
// sub-select, the SELECT of INSERT ... SELECT), or the single query of any other statement:
// what the parser read from the text, for preparation and execution to act on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/query_items.h"

namespace korvel::sql {

class TQueryStatement;

//! Statement kinds; the name of each is used in the end-of-statement message.
enum TStatementKind : std::uint8_t {
  skUnknown = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skDropTable = 7,
  skCreateIndex = 8,
  skDropIndex = 9,
  skStartTransaction = 10,
  skRollback = 11,
  skCommit = 12,
};

//! "SELECT", "INSERT", ..., "COMMIT"; "UNKNOWN" for any other code.
std::string_view StatementKindName(std::uint8_t kind);

class TDataQuery {
public:
  explicit TDataQuery(TQueryStatement& statement) : Statement(statement) {}
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  //! The source table of the correlation name (ignoring case), or nullptr.
  TSourceTable* FindSourceTable(std::string_view correlationName) const;
  //! ORDER BY was given (for the whole union when the query begins one).
  bool HasOrderBy() const { return !OrderBy.empty(); }

  TQueryStatement& Statement;
  std::uint8_t StatementKind = skUnknown;
  //! The text was parsed into this query (a query parses at most once).
  bool Parsed = false;

  bool IsSubQuery = false;
  //! The SELECT began with "(" and ended with ")".
  bool InParentheses = false;
  bool IsUnionPart = false;
  //! For a union part: the query before it.
  TDataQuery* UnionMaster = nullptr;
  //! The next part after UNION, and whether it was UNION ALL.
  TDataQuery* UnionNext = nullptr;
  bool UnionAll = false;

  bool Distinct = false;
  //! The select list is exactly "*".
  bool SelectStar = false;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  //! In join order: a RIGHT JOIN puts its table in front.
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  //! More than one source table, or any join.
  bool MultipleTables = false;
  //! The JOIN ... ON conditions and then the WHERE condition, joined by AND.
  TExpTree Condition;
  std::vector<TGroupByField> GroupBy;
  TExpTree Having;
  std::vector<TOrderByField> OrderBy;
  bool OrderNoCase = false;
  std::int32_t TopCount = -1;
  bool WithLocks = false;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  bool LanguageGiven = false;
  bool SortGiven = false;
  //! ENCRYPTED WITH was given with a non-empty password.
  bool EncryptResult = false;
  //! ENCRYPTED WITH was given at all (an empty password asks for no encryption).
  bool EncryptionGiven = false;
  std::string ResultPassword;
  bool NoJoinOptimize = false;
  bool NoAutoInc = false;
  std::int32_t CommitInterval = 0;
  bool CommitIntervalGiven = false;
  bool CommitFlush = false;
  //! SELECT: the result table of INTO. Definition statements: the table worked on.
  std::string IntoTable;
  bool IntoMemory = false;
  //! INTO was given (a result table is made, so the result cannot be live).
  bool IntoGiven = false;
  bool LiveRequested = false;
  //! The caller's limit on result rows, -1 for none.
  std::int32_t MaxRowCount = -1;
  //! The SELECT of INSERT ... SELECT.
  TDataQuery* InsertQuery = nullptr;
  std::vector<TUpdateField> UpdateFields;
  std::vector<TUpdateValue> UpdateValues;

  // Definition statements.
  bool IfNotExists = false;
  bool IfExists = false;
  std::vector<TCreateField> CreateFields;
  std::vector<TCreateIndex> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
  bool SpaceCharsGiven = false;
  bool IncludeCharsGiven = false;
  std::string Description;
  bool DescriptionGiven = false;
  std::int32_t BlobBlockSize = 512;
  bool BlobBlockSizeGiven = false;
  std::int32_t UserMajorVersion = 1;
  std::int32_t UserMinorVersion = 0;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  //! -1: the table's counter stays as it is.
  std::int32_t LastAutoInc = -1;
  bool LastAutoIncGiven = false;
  bool NoBackup = false;
  std::string DropIndexName;
};

}  // namespace korvel::sql
