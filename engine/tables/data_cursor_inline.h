#pragma once
// TDataCursor: the bracket around every operation, for the cursor's own sources only. Run, which
// every operation of the cursor and its collaborators goes through, calls these on each step,
// so they are defined inline where it is instantiated.

#include "engine/tables/data_cursor.h"
#include "engine/tables/data_table.h"

namespace korvel::index {

inline bool TDataCursor::CountersChanged() {
  if ((Exclusive && !IsClone) || ReadOnlyMedia) return false;
  const std::int32_t data = Table->DataFile.Header().ChangeCount;
  const std::int32_t index = Table->IndexFile.GetChangeCounter();
  const std::int32_t blob = Table->BlobFile.IsOpen ? Table->BlobFile.ChangeCount : 0;
  const bool changed = data != DataCounter || index != IndexCounter || blob != BlobCounter;
  DataCounter = data;
  IndexCounter = index;
  BlobCounter = blob;
  return changed;
}

inline void TDataCursor::BeginOperation(bool strict) {
  ++OperationDepth;
  ResyncPending = false;
  OperationReadLock = false;
  try {
    bool changed = false;
    if (strict && !Exclusive && !ReadOnlyMedia) {
      const bool held = Table->ReadLocked;
      changed = Table->BeginRead();
      OperationReadLock = !held && Table->ReadLocked;
      changed = CountersChanged() || changed;
    } else {
      changed = CountersChanged();
    }
    // The position is the cursor's own (its leaf copy, its record number): what the change
    // check dropped from the shared caches does not move it, so it is saved only when needed.
    if (changed) {
      TSavedPosition saved;
      SavePosition(saved);
      Resynchronise(saved);
    }
  } catch (...) {
    EndOperation();
    throw;
  }
}

inline bool TDataCursor::StrictDetection() const { return Table->Settings().StrictChangeDetection; }

inline void TDataCursor::EndOperation() {
  if (OperationDepth > 0) --OperationDepth;
  if (OperationDepth > 0) return;
  ResyncPending = false;
  if (OperationReadLock) {
    OperationReadLock = false;
    Table->EndRead();
  }
}

inline void TDataCursor::CheckRestart() {
  if (!ResyncPending) return;
  if (OperationDepth == 0) {
    ResyncPending = false;
    return;
  }
  throw TTableChanged{};
}

}  // namespace korvel::index
