// TDataCursor: change detection outside the operation bracket, and what the data file's
// caches ask of the cursor.
#include <algorithm>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/tables/data_table.h"

namespace korvel::index {

using storage::rdForward;
using storage::TReadDirection;

// --- Change detection -----------------------------------------------------------------------

void TDataCursor::RefreshCounters() {
  DataCounter = Table->DataFile.Header().ChangeCount;
  IndexCounter = Table->IndexFile.GetChangeCounter();
  BlobCounter = Table->BlobFile.IsOpen ? Table->BlobFile.ChangeCount : 0;
}

bool TDataCursor::SynchroniseOnMiss() {
  if (!Table || Exclusive || ReadOnlyMedia) return false;
  const bool held = Table->ReadLocked;
  bool changed = Table->BeginRead();
  if (!held && Table->ReadLocked) {
    if (OperationDepth > 0)
      OperationReadLock = true;
    else
      Table->EndRead();
  }
  changed = CountersChanged() || changed;
  if (changed && OperationDepth > 0) ResyncPending = true;
  return changed;
}

std::int32_t TDataCursor::ReadAheadEstimate(TReadDirection direction) const {
  if (!Table) return 1;
  const std::int32_t limit = std::max(Table->DataFile.ReadAheadRecords, 1);
  if (MissTakesTheReadLock() &&
      Table->DataFile.CacheLimit() >= std::size_t(std::max(Table->DataFile.PhysicalRecordCount(), 0)))
    return limit;
  // A search lands on one record: the entries after it in its leaf say nothing about what is
  // read next, and reading them would only push records out of a cache smaller than the table.
  // A cursor that steps from slot to slot reads its run ahead.
  if (!Navigation.StepsAlongSlots()) return 1;
  return CountReadAheadRecords(limit, direction);
}

bool TDataCursor::MissTakesTheReadLock() const {
  // Such a miss pays for the read lock and the change check. When the cache has room for every
  // record, a whole read-ahead run spreads that cost over neighbours that later visits in an
  // index's order then find cached; under LockTable a miss is one read and the run stays short.
  return !Exclusive && !ReadOnlyMedia && !Table->Settings().StrictChangeDetection && !Table->QueryReadLocked &&
         !Table->WriteLocked && !Table->TransactionLock;
}

bool TDataCursor::LockOutlastsOperations() const {
  // Under LockTable nothing can write the table: not other programs, and not this one, whose
  // writes need the write range its own read slot lies in. Writes of the table's own cursors
  // are left to the cache, which orders what they change against what was read.
  return ReadOnlyMedia || Table->QueryReadLocked;
}

std::uint32_t TDataCursor::GetTotalRecordCount() const {
  const std::int32_t count = Table ? Table->IndexFile.GetRecordCount() : 0;
  return count > 0 ? std::uint32_t(count) : 0;
}

bool TDataCursor::BuildKeyOf(const std::uint8_t* image, std::uint8_t* key) const {
  if (IndexNumber == TextSlot) return false;
  if (IndexNumber == DeletedSlot)
    BuildDeletedKey(image, key);
  else
    Keys->BuildKey(image, key);
  return true;
}

}  // namespace korvel::index
