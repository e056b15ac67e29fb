#pragma once
// Sorting a table's records in place, for query result tables: the sort key, the in-memory
// sort of a fully cached table, the external sort through run files, and the output with
// distinct rows, grouping and a row limit. TDataFile::SortRecords runs it.
//
// Sort key of a record (built into TRecord::SortKey):
//
//   | Piece          | Size  | Content                                                      |
//   |----------------|-------|--------------------------------------------------------------|
//   | field part i   | 1 + s | has-value byte (1 = value, 0 = NULL), then the field's key   |
//   |                |       | bytes of keys.h; s = StoredSize, 8 for BCD                   |
//   | tie-breaker    | 4     | the record's auto-increment value in the int32 key coding    |
//   | collation keys | 48    | per string field, with a locale only: the first bytes of the |
//   |                | each  | collator's sort key of its value (zeros for NULL)            |
//
// A case-insensitive sort upper-cases string values with the table's locale (1033 without
// one) before they enter the key. Without a locale the parts of descending fields are
// inverted (255 - byte), so that one unsigned byte comparison orders whole keys; with a
// locale, parts compare one by one, strings by their collation key prefixes and, where those
// are equal, by the locale's collation, and a descending part negates its result. The tie-breaker always compares ascending; neighbouring output rows are
// compared without it.
//
// Run file (".TMP", named by MakeTempFileName in the session's work directory; in memory when
// the table is; exclusive; gone when closed; one per sort, its runs one after the other): a
// run is the rows of one chunk in key order, each its record image (RecordSize bytes)
// followed by its sort key as above; image and key are each scrambled on their own when the
// table is encrypted, as slots of the data file are, so that an encrypted table's rows never
// reach a disk in the clear.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/values/field_definition.h"
#include "engine/storage/record.h"

namespace korvel::storage {

class TDataFile;

//! The run-time descending flag of a sort field: the last byte of the descriptor's reserved
//! area (descriptor offset 767), non-zero for descending. Never read from a file: the caller
//! sets it on every descriptor it passes.
inline constexpr std::size_t SortDescendingReserved = FdReservedSize - 1;
static_assert(FdReserved + SortDescendingReserved == FieldDescriptorSize - 1);

inline bool IsSortDescending(const TFieldDescriptor& field) { return field.Reserved[SortDescendingReserved] != 0; }
inline void SetSortDescending(TFieldDescriptor& field, bool on) { field.Reserved[SortDescendingReserved] = on ? 1 : 0; }

//! false drops the output row.
using TKeepRow = std::function<bool(TRecord& row)>;
//! Completes an output row.
using TFinishRow = std::function<void(TRecord& row)>;
//! Folds `row` into `accumulator`; `starting` announces a group (see SortRecords).
using TAccumulateRow = std::function<void(bool starting, const TRecord& row, TRecord& accumulator)>;

struct TSortRequest {
  //! Fields of the sorted table, in key order, each marked with SetSortDescending.
  std::vector<TFieldDescriptor> Fields;
  bool CaseInsensitive = false;
  //! Most output rows; negative for no limit.
  std::int32_t Limit = -1;
  //! Writes only the first of the rows whose keys are equal.
  bool Distinct = false;
  TKeepRow KeepRow;
  TFinishRow FinishRow;
  //! Makes the rows of equal keys one group, folded into its first row.
  TAccumulateRow AccumulateRow;
  //! Told the new record count (the shared table's IndexFile.SetRecordCount); may be empty.
  std::function<void(std::int32_t count)> SetRecordCount;
  //! TRecordSorter: a group's rows may be folded as they come, before the groups are in
  //! order (AccumulateRow does not look at the groups before; Distinct keeps the first row).
  bool FoldEarly = false;
};

struct TSortResult {
  //! Output rows: the records of the table afterwards.
  std::int32_t RowCount = 0;
  //! Run files written; 0 for the in-memory sort.
  std::int32_t RunCount = 0;
  //! TRecordSorter: slots kept in front of the output.
  std::int32_t KeptRows = 0;
};

//! Whether a cursor may sort its table: raises KORVEL_NEEDEXCLACCESS with the table's names
//! without exclusive access; false (the cursor does nothing) when the table has a primary or
//! a secondary index, whose entries a sort would leave pointing at other rows.
bool CheckSortRecords(bool exclusive, bool hasPrimaryIndex, int secondaryIndexCount, const std::string& tableName,
                      const std::string& databaseName = {});

//! Rows given one by one, written into `file` once, in the order of the request: the output
//! of SortFileRecords over those rows, as if they had been the table's records in the order
//! given (no Fields: in that order). The table's old records go (but the first `kept` slots,
//! which stay in front of the output when there are no Fields); nothing is written before
//! Finish except without Fields. Memory: one chunk of rows as the external sort holds, beyond
//! it sorted runs in run files; with FoldEarly as many groups again, folded as rows come.
//! REQUIRES: as for SortFileRecords; nothing else reads or writes the file's records meanwhile.
class TRecordSorter {
public:
  TRecordSorter(TDataFile& file, TSortRequest request, std::int32_t kept = 0);
  ~TRecordSorter();
  TRecordSorter(const TRecordSorter&) = delete;
  TRecordSorter& operator=(const TRecordSorter&) = delete;

  //! Takes a copy of a record image (RecordSize bytes; slot state and numbers are its own).
  void Add(const std::uint8_t* image);
  //! Rows given so far.
  std::int32_t Count() const;
  //! Writes the output and updates the file's header as SortRecords does (rows after the last
  //! output row are cut off). Rows added afterwards are ignored.
  TSortResult Finish();

private:
  struct TState;
  std::unique_ptr<TState> State;
};

//! The sort of `file` (TDataFile::SortRecords calls it; it then updates the header). Rows in
//! key order from slot 1, each renumbered (record number and auto-increment value = its
//! position), deleted slots left out:
//! - Distinct (without AccumulateRow): a row whose key equals the previous row's is dropped.
//! - AccumulateRow: rows of equal keys form a group. The first row of all gets
//!   (starting, row, row); a later row of the group (not starting, row, output row) and is
//!   dropped; a row opening a group gets (starting, previous output row, row), then the
//!   previous output row gets FinishRow and KeepRow, and the row becomes the next output row.
//! - Otherwise each row is an output row of its own and gets FinishRow and KeepRow at once.
//! - Limit: output stops once that many rows are kept; a group is always complete before
//!   FinishRow, KeepRow and the limit look at it.
//! Rows are written in slot order over the record area; the file is truncated after the
//! last one. A failure before the output leaves the table as it was; so does any failure of
//! the in-memory sort (the cached originals are marked to be written back). Run files are
//! gone afterwards in all cases. KORVEL_INVALIDFLDTYPE for a sort field outside the record.
//! REQUIRES: no record of the file pinned.
TSortResult SortFileRecords(TDataFile& file, const TSortRequest& request);

}  // namespace korvel::storage
