#include "engine/sql/data_query.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "engine/expressions/keyword.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_file_record_source.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_table.h"

namespace korvel::sql {

bool IsComparison(const TExpToken& node) {
  return node.Kind == ekBinary && node.Operator >= eoEqual && node.Operator <= eoLessOrEqual;
}

namespace {
void CollectTables(const TExpToken* node, std::set<TSourceTable*>& tables) {
  if (node == nullptr) return;
  if (node->Kind == ekColumn)
    if (auto* table = dynamic_cast<TSourceTable*>(node->SourceField)) tables.insert(table);
  CollectTables(node->Left, tables);
  CollectTables(node->Right, tables);
  for (const TExpToken* argument : node->Arguments) CollectTables(argument, tables);
}
}  // namespace

std::set<TSourceTable*> TablesOf(const TExpToken* node) {
  std::set<TSourceTable*> tables;
  CollectTables(node, tables);
  return tables;
}

std::string_view StatementKindName(std::uint8_t kind) {
  switch (kind) {
    case skSelect: return "SELECT";
    case skInsert: return "INSERT";
    case skUpdate: return "UPDATE";
    case skDelete: return "DELETE";
    case skCreateTable: return "CREATE TABLE";
    case skAlterTable: return "ALTER TABLE";
    case skDropTable: return "DROP TABLE";
    case skCreateIndex: return "CREATE INDEX";
    case skDropIndex: return "DROP INDEX";
    case skStartTransaction: return "START TRANSACTION";
    case skRollback: return "ROLLBACK";
    case skCommit: return "COMMIT";
    default: return "UNKNOWN";
  }
}

TSourceTable* TDataQuery::FindSourceTable(std::string_view correlationName) const {
  for (const auto& table : SourceTables) {
    if (SameKeyword(table->CorrelationName, correlationName)) return table.get();
  }
  return nullptr;
}

namespace {
// An index file of at most this many pages is emptied page by page rather than cut.
constexpr std::uint32_t SmallResultPages = 8;
}  // namespace

bool TDataQuery::RowsStayAsWritten() const {
  // Not where the rows are sorted or merged afterwards, which would see an old row.
  return SingleGroup ||
         (!Grouped && !Distinct && (OrderBy.empty() || OrderSatisfied) && UnionNext == nullptr && !IsUnionPart);
}

bool TDataQuery::ResultIsPrivate() const {
  const storage::TDataTable& table = *ResultCursor->GetTable();
  return table.Temporary && table.Exclusive && table.OpenCount == 1 && !table.InTransaction;
}

void TDataQuery::EmptyResult() {
  index::TDataCursor& result = *ResultCursor;
  storage::TDataTable& table = *result.GetTable();
  RowKept = false;
  const bool torn = std::exchange(KeptRowTorn, false);
  if (table.DataFile.PhysicalRecordCount() <= 0) return;
  // A result of one row (a point query, an aggregate): the next execution writes its first row
  // over it (WriteRow), where emptying the table and inserting would rewrite all of its files.
  if (!torn && RowsStayAsWritten() && !HasBlobColumns && table.DataFile.PhysicalRecordCount() == 1 &&
      result.GetRecordCount() == 1) {
    RowKept = true;
    return;
  }
  if (ResultIsPrivate()) {
    // The query's own table, which nobody else sees: cut back to its headers. Deleting row by
    // row would leave every slot behind (a table without a primary index never reuses one),
    // and each execution would then be slower than the last.
    table.DataFile.EmptyRecords();
    if (table.IndexFile.NextPageNumber() <= SmallResultPages && table.IndexFile.SecondaryCount() == 0 &&
        table.IndexFile.NoPrimaryKey()) {
      // A few pages of deleted-records keys go onto the free list, for the next rows to take
      // again: cheaper than cutting the file.
      index::TIndexMaintenance maintenance(table.IndexFile, table.DataFile.Fields(),
                                           table.DataFile.Header().LocaleLanguage, table.DataFile.Header().LocaleSort);
      index::TDataFileRecordSource records(table.DataFile);
      maintenance.RebuildDeletedList(records);
    } else {
      table.IndexFile.EmptyIndexFile();
    }
    if (table.HasBlobFile()) table.BlobFile.EmptyBlocks();
    result.RefreshCounters();
    result.RebuildView();
    result.First();
    return;
  }
  if (result.GetRecordCount() == 0) return;
  std::vector<std::uint8_t> record(result.GetRecordSize());
  for (;;) {
    result.First();
    if (result.GetNextRecord(record.data()) != 0) break;
    result.DeleteRecord(record.data(), false);
  }
}

bool TDataQuery::OverwriteKeptRow(const std::uint8_t* row) {
  storage::TDataTable& table = *ResultCursor->GetTable();
  // No index entry depends on the fields, no blob on the row, no journal or lock on the table:
  // what a cursor's change would add (the stored row read back, its locks, the write-out of
  // headers that do not change, undo copies of the bytes overwritten) has nothing to protect.
  if (!ResultIsPrivate() || HasBlobColumns || table.IndexFile.SecondaryCount() != 0 ||
      !table.IndexFile.NoPrimaryKey())
    return false;
  storage::TDataFile& file = table.DataFile;
  storage::TRecord* record = nullptr;
  if (!file.GetRecord(nullptr, 1, record) || record == nullptr) return false;
  if (record->IsDeleted()) {
    file.ReleaseRecord(record);
    return false;
  }
  // Slot state, number and auto-increment value stay the slot's.
  std::memcpy(record->Image() + storage::RecFirstField, row + storage::RecFirstField,
              file.RecordSize() - storage::RecFirstField);
  record->Modified = true;
  file.ReleaseRecord(record);
  try {
    file.FlushRecords();
  } catch (...) {
    KeptRowTorn = true;
    throw;
  }
  return true;
}

void TDataQuery::WriteRow(std::uint8_t* row) {
  index::TDataCursor& result = *ResultCursor;
  if (RowKept) {
    RowKept = false;
    if (OverwriteKeptRow(row)) return;
    std::vector<std::uint8_t> kept(result.GetRecordSize());
    result.First();
    if (result.GetNextRecord(kept.data()) == 0) {
      result.ModifyRecord(row, false, false);
      return;
    }
  }
  result.InsertRecord(row, false);
}

void TDataQuery::DropKeptRow() {
  if (!RowKept) return;
  RowKept = false;
  index::TDataCursor& result = *ResultCursor;
  std::vector<std::uint8_t> kept(result.GetRecordSize());
  result.First();
  if (result.GetNextRecord(kept.data()) == 0) result.DeleteRecord(kept.data(), false);
}

}  // namespace korvel::sql
