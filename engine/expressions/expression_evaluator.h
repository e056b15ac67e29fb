#pragma once
// Compilation of a type-checked expression into the tree evaluated per record, and its
// evaluation. Compiling folds every column-free operand into a constant of the type it is
// compared with and turns `LIKE 'abc%'` and `= 'abc*'` into prefix comparisons; evaluating
// walks the compiled tree against one record with the NULL rules of the language.
//
// Evaluation allocates nothing once warm: operands are computed into scratch nodes kept per
// thread (their value buffers grow and are kept), constants are read in place, and only the
// result node comes from the node pool.

#include <cstdint>
#include <string_view>

#include "engine/values/collation.h"
#include "engine/expressions/exp_token.h"

namespace korvel::sql {

using index::TLanguageId;
using index::TSortId;

//! What evaluation asks of the cursor or statement whose records it reads.
class TColumnFetcher {
public:
  virtual ~TColumnFetcher() = default;
  //! Writes the value of `column` (a resolved column reference) for the record into
  //! result.Value and sets result.IsNull. `result` arrives with the column's type, subtype,
  //! size and scale; a memo sets ValueSize to its length plus one.
  virtual void FetchColumn(const TExpToken& column, const std::uint8_t* record,
                           TExpToken& result) = 0;
  //! TEXTSEARCH: whether the column value holds the search text under the word rules of the
  //! column's text index; false when the column has no table behind it.
  virtual bool TextSearch(const TExpToken& column, std::string_view search,
                          std::string_view value) {
    (void)column, (void)search, (void)value;
    return false;
  }
  //! TEXTOCCURS: how often the search text's words occur in the value; 0 without a table.
  virtual std::int32_t TextOccurs(const TExpToken& column, std::string_view search,
                                  std::string_view value) {
    (void)column, (void)search, (void)value;
    return 0;
  }
  //! LASTAUTOINC / IDENT_CURRENT: the last auto-increment value handed out for the table
  //! opened for the function at check time (function.SourceField); 0 when there is none.
  virtual std::int32_t LastAutoInc(const TExpToken& function) {
    (void)function;
    return 0;
  }
  //! IN with a sub-select: whether the sub-query's result has a row whose column equals value.
  virtual bool SubSelectContains(const TExpToken& subSelect, const TExpToken& value) {
    (void)subSelect, (void)value;
    return false;
  }
};

//! A copy of the checked tree ready for evaluation, owned by the caller (ReleaseTree); the
//! source tree is left unchanged.
TExpToken* CompileExpression(const TExpToken* tree, TColumnFetcher* owner, bool noPartialCompare,
                             bool caseInsensitive, TSortId sortId, TLanguageId languageId);

//! The value of the compiled tree for the record: a constant node from the pool holding
//! DataType, SubType, ValueSize, Scale, IsNull and Value; the caller releases it. Without a
//! fetcher, a column raises "Internal error: Column '...' specified illegally" (SQL parse).
TExpToken* EvaluateExpression(const TExpToken* compiled, const std::uint8_t* record,
                              TColumnFetcher* owner, TSortId sortId, TLanguageId languageId);

//! A compiled condition for the record: true when its 16-bit value is not 0 (a NULL is
//! false). What filters call per record; takes no node from the pool.
bool EvaluateCondition(const TExpToken* compiled, const std::uint8_t* record,
                       TColumnFetcher* owner, TSortId sortId, TLanguageId languageId);

//! −1, 0 or 1 for two values by the comparison rules of `=` and `<` (NULLs not handled).
int CompareValues(const TExpToken& left, const TExpToken& right, TSortId sortId,
                  TLanguageId languageId);

}  // namespace korvel::sql
