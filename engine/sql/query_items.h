#pragma once
// The clause structures an SQL statement is parsed into: what each SELECT block reads, what it
// yields, how it groups and orders, what INSERT and UPDATE change, and what the definition
// statements define. The parser fills the parse-time fields; preparation and execution add
// their own beside them.

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_token_stack.h"

namespace korvel::index {
class TDataCursor;
}
namespace korvel::storage {
class TDataDirectory;
}

namespace korvel::sql {

class TTableCondition;
struct TTableJoin;

//! The text cut to what a short string holds.
inline std::string ShortString(std::string text) {
  if (text.size() > MaxShortStringLength) text.resize(MaxShortStringLength);
  return text;
}

//! An owned expression tree; released to the node pool with its holder.
using TExpTree = std::unique_ptr<TExpToken, TTreeReleaser>;

//! What a resolved column reference points back to (TExpToken::SourceField): a source table
//! or a result column.
class TSourceField {
public:
  virtual ~TSourceField() = default;
};

//! Aggregate of a result column.
enum TAggregateKind : std::uint8_t {
  akNone = 0,
  akSum = 1,
  akRunSum = 2,
  akMin = 3,
  akMax = 4,
  akAvg = 5,
  akCount = 6,
};

//! One table a query reads (or changes).
class TSourceTable : public TSourceField {
public:
  //! Position among the tables in the order they were named in the text; a table put in
  //! front by RIGHT JOIN keeps its named position.
  std::int16_t NamedOrder = 0;
  //! The name was preceded by MEMORY.
  bool IsMemory = false;
  //! "Memory" for an in-memory table, the directory part of a path, or empty for the
  //! statement's database.
  std::string DatabaseName;
  //! File part of the name, without a ".DAT" extension.
  std::string TableName;
  //! The alias, or the table name when none was given.
  std::string CorrelationName;

  // Preparation and execution.
  TSourceTable();
  ~TSourceTable() override;
  //! The table's level in the join graph; after planning its 1-based place in SourceTables.
  std::int16_t Ordinal = 0;
  std::unique_ptr<index::TDataCursor> Cursor;
  //! The table's current row.
  std::vector<std::uint8_t> RecordBuffer;
  //! The cursor ran past its last record: every column reads as NULL.
  bool AtEnd = false;
  //! The join steps whose source is this table, in the order they were made.
  std::vector<std::unique_ptr<TTableJoin>> Joins;
  //! Conditions on this table alone that every row read from it must meet.
  std::vector<std::unique_ptr<TTableCondition>> Conditions;
  //! While a join step positions this table without a filter: the step, whose condition each
  //! row must meet.
  TTableJoin* ActiveJoin = nullptr;
};

//! One join step: the rows of Target that go with the current row of Source.
struct TTableJoin {
  enum TKind : std::uint8_t { jkCross = 0, jkInner = 1, jkLeftOuter = 2 };
  TTableJoin();
  ~TTableJoin();
  TSourceTable* Source = nullptr;
  std::uint8_t Kind = jkCross;
  TSourceTable* Target = nullptr;
  //! Comparisons between Source and Target; the left operand of each belongs to Source.
  TExpTree JoinCondition;
  //! JoinCondition compiled for this execution.
  TExpTree Compiled;
  //! The filter on Target's cursor that holds the rows going with the source's current row;
  //! made at its first use in an execution, 0 before.
  std::uint32_t JoinFilter = 0;
  //! Compiled with every comparison turned around (Target's side left); per source row each
  //! right operand becomes its value. Made at the step's first use in an execution.
  TExpTree TargetCondition;
  //! The target's cursor can judge TargetCondition; otherwise every target row is tested.
  bool Filtered = false;
};

//! One select item.
class TResultField : public TSourceField {
public:
  std::string ColumnName;
  std::string TableName;
  std::string DisplayName;
  TExpTree Expression;
  //! The item's source text without line breaks.
  std::string ExpressionText;
  //! Not a plain column (nor an aggregate of one).
  bool IsExpression = false;
  std::uint8_t Aggregate = akNone;

  // Preparation and execution.
  //! 1-based place among the result columns.
  std::uint16_t ResultFieldNo = 0;
  //! Where a plain column (or the argument of an aggregate of one) comes from; an expression
  //! is bound to the first source table.
  TSourceTable* SourceTable = nullptr;
  std::uint16_t SourceFieldNo = 0;
  std::uint8_t ValueType = 0;
  std::uint8_t ValueSubType = 0;
  std::int32_t ValueSize = 0;
  std::uint8_t ValueScale = 0;
  std::uint8_t ResultType = 0;
  std::uint8_t ResultSubType = 0;
  std::int32_t ResultSize = 0;
  std::uint8_t ResultScale = 0;
  bool CountStar = false;
  //! AVG: the field number of its hidden count column.
  std::uint16_t AverageCountFieldNo = 0;
  bool NoAlias = false;
  //! What is evaluated per row: the expression, or the argument of an aggregate; compiled
  //! anew at each execution.
  TExpTree Compiled;
};

//! A GROUP BY item: a (qualified) column name, or a 1-based column number.
struct TGroupByField {
  std::string ColumnName;
  std::string TableName;
  //! 0 when a name was given.
  std::int32_t ColumnNumber = 0;
};

//! An ORDER BY item.
struct TOrderByField : TGroupByField {
  bool Descending = false;
};

//! A column INSERT or UPDATE writes; ColumnName "*" stands for all columns in table order.
struct TUpdateField {
  std::string ColumnName;
  std::string TableName;
  std::string ColumnText;
  TExpTree ColumnExpression;

  // Preparation: the field of the changed table, typed as expressions see it.
  TSourceTable* SourceTable = nullptr;
  std::uint16_t FieldNo = 0;
  std::uint8_t FieldType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  std::string DisplayName;
};

//! A value INSERT or UPDATE writes.
struct TUpdateValue {
  std::string ValueText;
  TExpTree ValueExpression;
  //! ValueExpression compiled for one execution.
  TExpTree Compiled;
};

//! Character case a column's values are kept in.
enum TCharCaseKind : std::uint8_t { ccNoChange = 0, ccLower = 1, ccUpper = 2 };

//! A column definition of CREATE TABLE, or a column change of ALTER TABLE.
struct TCreateField {
  //! The column's name; for REDEFINE its old name.
  std::string ColumnName;
  //! REDEFINE only: the new name, empty when the column keeps its name.
  std::string NewName;
  std::uint16_t FieldNo = 0;
  //! A type was written (always in CREATE TABLE and ADD).
  bool TypeGiven = false;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  //! Declared length of a string or bytes column, precision of a BCD column, blob size.
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  std::string FieldDescription;
  bool Required = false;
  std::uint8_t CharCase = ccNoChange;
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
  //! 1-based position given by AT; 0 when not given.
  std::int32_t AtPosition = 0;
  std::string ColumnText;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
  bool DescriptionGiven = false;
  bool RequiredGiven = false;
  bool DefaultGiven = false;
  bool MinGiven = false;
  bool MaxGiven = false;
  bool CharCaseGiven = false;
};

//! Key compression of an index.
enum TIndexCompression : std::uint8_t { icNone = 0, icDupByte = 1, icTrailByte = 2, icFull = 3 };

//! The primary key of CREATE TABLE, the index of CREATE INDEX, a primary-key change of ALTER
//! TABLE, or a text index.
struct TCreateIndex {
  std::string IndexName;
  std::vector<std::string> IndexColumns;
  bool Unique = false;
  bool Descending = false;
  bool CaseInsensitive = false;
  std::uint8_t Compression = icNone;
  bool IsAdd = false;
  bool IsRedefine = false;
  bool IsDrop = false;
};

//! A set of 8-bit characters (SPACE CHARS, INCLUDE CHARS).
using TCharSet = std::bitset<256>;

}  // namespace korvel::sql
