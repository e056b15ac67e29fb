#pragma once
// The columns of a query as its expressions see them: the type check resolves names against
// the source tables (select items, WHERE, ON) or the result columns (HAVING), and evaluation
// reads each source column from its table's current row (NULL when the table is at its end)
// and each result column from the row it is given.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/record_source.h"
#include "engine/sql/query_items.h"

namespace korvel::sql {

class TDataQuery;

class TQueryColumns final : public TColumnResolver, public TColumnFetcher {
public:
  enum TScope { csSource, csResult };
  explicit TQueryColumns(TDataQuery& query);
  ~TQueryColumns() override;

  //! What names resolve against from now on.
  void SetScope(TScope scope) { Scope = scope; }

  bool ResolveColumn(TExpToken& node) override;
  int TypeSubSelect(TExpToken& node) override;
  void FetchColumn(const TExpToken& column, const std::uint8_t* record, TExpToken& result) override;
  bool SubSelectContains(const TExpToken& subSelect, const TExpToken& value) override;
  void OpenAutoIncTable(TExpToken& node, const std::string& tableName) override;
  std::int32_t LastAutoInc(const TExpToken& function) override;

  //! Reads a whole blob field of a source table's current row; false when there is none.
  bool ReadSourceBlob(TSourceTable& table, std::uint16_t fieldNo, std::string& value);

private:
  class TTableRows;
  TTableRows& RowsOf(TSourceTable& table);

  TDataQuery& Query;
  TScope Scope = csSource;
  std::vector<std::unique_ptr<TTableRows>> Tables;
  std::unique_ptr<TTableRows> Result;
};

//! A deep copy of a tree from the node pool.
TExpToken* CopyTree(const TExpToken* node, TExpToken* parent = nullptr);
//! Mirrors a comparison operator (> and <, >= and <= exchanged).
std::uint8_t MirrorOperator(std::uint8_t op);

}  // namespace korvel::sql
