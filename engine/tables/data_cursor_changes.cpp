// TDataCursor: record locks, write operations, insert, modify and delete.
//
// A change first checks everything that can refuse it (validation, record lock, the record
// as read, unique keys, the blobs' chains) and only then changes the caches; those hold every
// change of the operation until it ends, so a failure after that point drops them and re-reads
// the headers, and the files still hold what they held before. Inside a transaction the caches
// also hold the transaction's earlier changes, so a failed change is undone step by step
// instead: the keys first (the index changes undo themselves when one of them fails), then
// the blobs and the record. Blobs of a modified record go to new chains there, and chains the
// record no longer uses are freed last, so that nothing the undo needs is overwritten.
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"

namespace korvel::index {

using storage::TFieldDescriptor;

namespace {

std::int32_t NextAutoIncOf(std::int32_t last) { return last >= INT32_MAX || last < 0 ? 1 : last + 1; }

// Releases a pinned record however the scope is left.
struct TRecordPin {
  storage::TDataFile& File;
  storage::TRecord* Record = nullptr;
  ~TRecordPin() {
    if (Record) File.ReleaseRecord(Record);
  }
};

// Runs the clean-up of a failed step without letting its own failure hide the first one.
template <typename F>
void Quietly(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

// --- Locks ----------------------------------------------------------------------------------

void TDataCursor::LockCurrentRecord(std::uint32_t record) {
  RequireOpen();
  if (Exclusive || ReadOnlyMedia) return;
  TSavedPosition saved;
  SavePosition(saved);
  if (record == 0) record = GetPhysicalRecordNumber();
  if (record == 0 || Table->IsCursorLocked(record)) Raise(KORVEL_RECLOCKFAILED);
  const bool held = Table->ReadLocked;
  bool changed = Table->LockRecord(record);
  if (!held && Table->ReadLocked) {
    if (OperationDepth > 0)
      OperationReadLock = true;
    else
      Table->EndRead();
  }
  Table->MarkCursorLock(record);
  LockedRecord = record;
  changed = CountersChanged() || changed;
  if (changed) Resynchronise(saved);
}

void TDataCursor::UnlockCurrentRecord(std::uint32_t record) {
  RequireOpen();
  if (Exclusive || ReadOnlyMedia) return;
  if (record == 0) record = LockedRecord != 0 ? LockedRecord : GetPhysicalRecordNumber();
  if (record == 0) return;
  Table->ClearCursorLock(record);
  if (LockedRecord == record) LockedRecord = 0;
  if (Table->LockedRecords.Test(record)) Table->UnlockRecord(record);
}

void TDataCursor::CancelRecordLock() {
  RequireOpen();
  const std::uint32_t record = LockedRecord != 0 ? LockedRecord : GetPhysicalRecordNumber();
  Blobs.FreeBlobsOfCancelledEdit(record);
  if (Table->Settings().LockProtocol == storage::lpOptimistic)
    RecordChanged = false;
  else if (LockedRecord != 0)
    UnlockCurrentRecord(LockedRecord);
}

void TDataCursor::LockTable() {
  RequireOpen();
  if (TableLocked) return;
  TSavedPosition saved;
  SavePosition(saved);
  const bool changed = Table->BeginQueryRead();
  TableLocked = Table->QueryReadLocked;
  if (changed || CountersChanged()) Resynchronise(saved);
}

void TDataCursor::UnlockTable() {
  RequireOpen();
  if (!TableLocked) return;
  TableLocked = false;
  Table->EndQueryRead();
}

void TDataCursor::SetAutoIncSupplied(bool on) {
  RequireOpen();
  AutoIncSupplied = on && HasAutoInc;
}

// --- Write operations -----------------------------------------------------------------------

void TDataCursor::BeginWriteOperation() {
  RequireOpen();
  if (WriteDepth++ > 0) return;
  try {
    TSavedPosition saved;
    SavePosition(saved);
    // The table's read lock lies inside the write range; it is taken again afterwards.
    if (TableLocked) Table->EndQueryRead();
    bool changed = Table->BeginWrite();
    changed = CountersChanged() || changed;
    if (changed) Resynchronise(saved);
  } catch (...) {
    WriteDepth = 0;
    Quietly([&] { Table->EndWrite(); });
    if (TableLocked) Quietly([&] { Table->BeginQueryRead(); });
    throw;
  }
}

void TDataCursor::EndWriteOperation() {
  if (WriteDepth == 0 || --WriteDepth > 0) return;
  try {
    if (!Table->InTransaction) Table->WriteBuffers(false, true);
    RefreshCounters();
  } catch (...) {
    Quietly([&] { Table->EndWrite(); });
    throw;
  }
  Table->EndWrite();
  if (TableLocked && Table->BeginQueryRead()) {
    TSavedPosition saved;
    SavePosition(saved);
    Resynchronise(saved);
  }
}

void TDataCursor::AbandonChange(const TChangeUndo& undo) {
  if (!Table->InTransaction) {
    Table->DiscardBuffers();
  } else {
    // Inside a transaction the caches also hold the transaction's earlier changes.
    if (undo.Blobs) Blobs.FreeNewChains(*undo.Blobs);
    if (undo.KeysChanged) Maintenance().UndoLastChange();
    if (Table->DataFile.Header().LastAutoInc != undo.LastAutoInc) Table->DataFile.SetLastAutoInc(undo.LastAutoInc);
  }
  RefreshCounters();
}

TIndexMaintenance& TDataCursor::Maintenance() {
  const std::vector<TFieldDescriptor>* fields = &Table->DataFile.Fields();
  const TLanguageId language = Table->DataFile.Header().LocaleLanguage;
  const TSortId sort = Table->DataFile.Header().LocaleSort;
  if (!KeptMaintenance || !KeptMaintenance->BuiltFor(fields, language, sort))
    KeptMaintenance = std::make_unique<TIndexMaintenance>(Table->IndexFile, fields, language, sort);
  KeptMaintenance->ForgetTreesIfDefinitionsChanged();
  KeptMaintenance->AutoIncSupplied = AutoIncSupplied;
  KeptMaintenance->SqlResultSet = QueryResult;
  return *KeptMaintenance;
}

void TDataCursor::ReadStoredRecord(std::uint32_t record, std::vector<std::uint8_t>& image) {
  storage::TDataFile& file = Table->DataFile;
  image.assign(file.RecordSize(), 0);
  if (record == 0 || std::int32_t(record) > file.PhysicalRecordCount()) {
    image[storage::RecSlotState] = storage::SlotDeleted;
    return;
  }
  TRecordPin pin{file};
  file.GetRecord(nullptr, std::int32_t(record), pin.Record);
  std::memcpy(image.data(), pin.Record->Image(), std::min<std::size_t>(image.size(), pin.Record->ImageSize()));
}

bool TDataCursor::SameStored(const std::uint8_t* a, const std::uint8_t* b) const {
  return std::memcmp(a, b, Table->DataFile.RecordSize()) == 0;
}

TEngineErrorCode TDataCursor::GetCurrentRecord(std::uint8_t* record, bool lock) {
  if (!lock) return GetCurrentRecord(record);
  RequireOpen();
  const bool pessimistic = Table->Settings().LockProtocol == storage::lpPessimistic;
  std::vector<std::uint8_t> asRead(record ? record : CurrentRecord.data(),
                                   (record ? record : CurrentRecord.data()) + RecordSize);
  RecordChanged = false;
  return Run([&]() -> TEngineErrorCode {
    if (AtBOF_ || AtEOF_) {
      if (record) std::memset(record, 0, RecordSize);
      return AtBOF_ && AtEOF_ ? KORVEL_NOCURRREC : (AtBOF_ ? KORVEL_BOF : KORVEL_EOF);
    }
    if (pessimistic && !Exclusive && LockedRecord != GetPhysicalRecordNumber()) LockCurrentRecord(0);
    LoadCurrentRecord(storage::rdForward);
    if (record && !SameStored(CurrentRecord.data(), asRead.data())) {
      if (pessimistic && LockedRecord != 0) UnlockCurrentRecord(LockedRecord);
      RecordChanged = !pessimistic;
      Raise(KORVEL_KEYORRECDELETED);
    }
    CopyCurrentRecord(record);
    return 0;
  });
}

void TDataCursor::RepositionAfterChange(const std::uint8_t* image, std::uint32_t record, bool reposition, bool deleted,
                                        const TSavedPosition& saved) {
  std::array<std::uint8_t, kMaxKeySize> key{};
  if (!reposition || (!IsNaturalOrder() && !BuildKeyOf(image, key.data()))) {
    Resynchronise(saved);
    LoadCurrentRecord(storage::rdForward);
    return;
  }
  RebuildView();
  AtBOF_ = AtEOF_ = false;
  if (IsNaturalOrder()) {
    if (ViewCount == 0)
      SetEmpty();
    else
      GotoNaturalRecord(record);
  } else {
    FindKeyPosition(key.data(), true, false);
  }
  (void)deleted;
  LoadCurrentRecord(storage::rdForward);
}

// --- Insert ---------------------------------------------------------------------------------

void TDataCursor::InsertRecord(std::uint8_t* record, bool reposition) {
  RequireOpen();
  if (ReadOnly) Raise(KORVEL_OSEACCES);
  ValidateRecord(record);
  BeginWriteOperation();
  storage::TDataFile& file = Table->DataFile;
  const std::vector<std::uint8_t> original(record, record + RecordSize);
  const std::uint32_t previousLock = LockedRecord;
  const std::vector<TCursorBlobs::TBlobSnapshot> blobs = Blobs.SnapshotBlobs();
  TSavedPosition saved;
  SavePosition(saved);
  std::uint32_t n = 0;
  bool locked = false, changing = false;
  TChangeUndo undo;
  try {
    n = std::uint32_t(file.NextFreeSlot());
    LockCurrentRecord(n);
    locked = true;
    SavePosition(saved);

    std::vector<std::uint8_t> image(record, record + file.RecordSize());
    image[storage::RecSlotState] = storage::SlotLive;
    storage::StoreLE<std::int32_t>(image.data() + storage::RecLink, std::int32_t(n));
    // Every record gets its own value, with or without an auto-increment field: it is the row
    // suffix that keeps equal keys of a non-unique index apart, and slot 31's key.
    std::int32_t lastAutoInc = file.Header().LastAutoInc;
    if (AutoIncSupplied) {
      lastAutoInc = std::max(lastAutoInc, storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc));
    } else {
      lastAutoInc = NextAutoIncOf(lastAutoInc);
      storage::StoreLE<std::int32_t>(image.data() + storage::RecAutoInc, lastAutoInc);
    }
    std::vector<std::uint8_t> reused;
    if (std::int32_t(n) != file.Header().NextRecordNo) ReadStoredRecord(n, reused);
    Blobs.CheckBlobsForWrite(record, 0);
    TIndexMaintenance& maintenance = Maintenance();
    maintenance.CheckKeysForInsert(image.data());

    changing = true;
    undo.LastAutoInc = file.Header().LastAutoInc;
    file.SetLastAutoInc(lastAutoInc);
    maintenance.UpdateKeysForInsert(image.data(), std::int32_t(n), reused.empty() ? nullptr : reused.data());
    undo.KeysChanged = true;
    undo.Blobs = &blobs;
    Blobs.WriteBlobsOf(record, image.data(), false);
    {
      TRecordPin pin{file};
      file.AllocateRecord(nullptr, pin.Record);
      if (pin.Record->RecordNo != std::int32_t(n)) Raise(KORVEL_FILECORRUPT);
      // Bytes 0..4 (slot state and own number) belong to the slot.
      std::memcpy(pin.Record->Image() + storage::RecAutoInc, image.data() + storage::RecAutoInc,
                  image.size() - storage::RecAutoInc);
      pin.Record->Modified = true;
      std::memcpy(image.data(), pin.Record->Image(), storage::RecAutoInc);
    }
    Table->IndexFile.MarkHeaderModified();
    file.MarkChanged();
    if (!Table->InTransaction) Table->WriteBuffers(false, false);
    RefreshCounters();
    changing = false;

    Blobs.ReleaseBlobsOf(record);
    std::memcpy(record, image.data(), image.size());
    CalculateFields(record);
    RepositionAfterChange(image.data(), n, reposition, false, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Blobs.RestoreBlobs(blobs);
    std::memcpy(record, original.data(), RecordSize);
    Quietly([&] { Resynchronise(saved); });
    if (locked) Quietly([&] { UnlockCurrentRecord(n); });
    LockedRecord = previousLock;
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  UnlockCurrentRecord(n);
  LockedRecord = previousLock;
  EndWriteOperation();
}

// --- Modify ---------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(std::uint8_t* record, bool releaseLock, bool reposition) {
  RequireOpen();
  if (ReadOnly) Raise(KORVEL_OSEACCES);
  ValidateRecord(record);
  const std::uint32_t n = (AtBOF_ || AtEOF_) ? 0 : GetPhysicalRecordNumber();
  if (n == 0) Raise(KORVEL_NOCURRREC);
  const bool optimistic = Table->Settings().LockProtocol == storage::lpOptimistic;
  const std::vector<std::uint8_t> asRead = CurrentRecord;
  BeginWriteOperation();
  storage::TDataFile& file = Table->DataFile;
  const std::vector<std::uint8_t> original(record, record + RecordSize);
  const std::vector<TCursorBlobs::TBlobSnapshot> blobs = Blobs.SnapshotBlobs();
  TSavedPosition saved;
  SavePosition(saved);
  bool lockedHere = false, changing = false;
  TChangeUndo undo;
  std::vector<std::uint8_t> stored;
  try {
    ReadStoredRecord(n, stored);
    if (stored[storage::RecSlotState] != storage::SlotLive) Raise(KORVEL_KEYORRECDELETED);
    // Without the edit's lock (optimistic, or an edit that never locked) the record must be
    // as it was read, and is locked for the time of the write.
    if (!Exclusive && !ReadOnlyMedia && LockedRecord != n) {
      if (RecordChanged || !SameStored(stored.data(), asRead.data())) {
        RecordChanged = true;
        Raise(KORVEL_KEYORRECDELETED);
      }
      LockCurrentRecord(n);
      lockedHere = true;
      SavePosition(saved);
    }

    std::vector<std::uint8_t> image(record, record + file.RecordSize());
    std::memcpy(image.data(), stored.data(), storage::RecAutoInc);
    // The value is the row's identity (the row suffix of its keys), with or without a field.
    std::int32_t lastAutoInc = file.Header().LastAutoInc;
    if (AutoIncSupplied)
      lastAutoInc = std::max(lastAutoInc, storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc));
    else
      std::memcpy(image.data() + storage::RecAutoInc, stored.data() + storage::RecAutoInc, 4);
    Blobs.CheckBlobsForWrite(record, std::int32_t(n));
    TIndexMaintenance& maintenance = Maintenance();
    maintenance.CheckKeysForModify(image.data(), stored.data());

    changing = true;
    undo.LastAutoInc = file.Header().LastAutoInc;
    file.SetLastAutoInc(lastAutoInc);
    // Other programs keep their cached pages until the index header changes.
    if (maintenance.UpdateKeysForModify(image.data(), stored.data(), std::int32_t(n)))
      Table->IndexFile.MarkHeaderModified();
    undo.KeysChanged = true;
    undo.Blobs = &blobs;
    const std::vector<std::int32_t> kept = Blobs.WriteBlobsOf(record, image.data(), Table->InTransaction);
    {
      TRecordPin pin{file};
      file.GetRecord(nullptr, std::int32_t(n), pin.Record);
      std::memcpy(pin.Record->Image() + storage::RecAutoInc, image.data() + storage::RecAutoInc,
                  image.size() - storage::RecAutoInc);
      pin.Record->Modified = true;
    }
    // From here on the change stands inside a transaction: a chain that cannot be freed is
    // reported, and the record keeps its new value rather than one whose blocks went half onto
    // the free list.
    undo = TChangeUndo{};
    undo.LastAutoInc = file.Header().LastAutoInc;
    Blobs.FreeReplacedBlobs(kept, stored.data());
    file.MarkChanged();
    if (!Table->InTransaction) Table->WriteBuffers(false, false);
    RefreshCounters();
    changing = false;

    RecordChanged = false;
    Blobs.ReleaseBlobsOf(record);
    std::memcpy(record, image.data(), image.size());
    CalculateFields(record);
    if (lockedHere && optimistic) {
      UnlockCurrentRecord(n);
      lockedHere = false;
    }
    RepositionAfterChange(image.data(), n, reposition, false, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Blobs.RestoreBlobs(blobs);
    std::memcpy(record, original.data(), RecordSize);
    Quietly([&] { Resynchronise(saved); });
    if (lockedHere) Quietly([&] { UnlockCurrentRecord(n); });
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  if (!optimistic && releaseLock && LockedRecord == n) UnlockCurrentRecord(n);
  EndWriteOperation();
}

// --- Delete ---------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(const std::uint8_t* record, bool reposition) {
  RequireOpen();
  if (ReadOnly) Raise(KORVEL_OSEACCES);
  BeginWriteOperation();
  storage::TDataFile& file = Table->DataFile;
  const std::uint32_t n = (AtBOF_ || AtEOF_) ? 0 : GetPhysicalRecordNumber();
  TSavedPosition saved;
  SavePosition(saved);
  bool lockedHere = false, changing = false;
  TChangeUndo undo;
  undo.LastAutoInc = file.Header().LastAutoInc;
  try {
    if (n == 0) Raise(KORVEL_NOCURRREC);
    std::vector<std::uint8_t> stored;
    ReadStoredRecord(n, stored);
    if (stored[storage::RecSlotState] != storage::SlotLive) Raise(KORVEL_KEYORRECDELETED);
    if (Table->IsCursorLocked(n)) {
      if (LockedRecord != n) Raise(KORVEL_RECLOCKFAILED);
      Blobs.FreeBlobs(true);
    } else if (!Exclusive && !ReadOnlyMedia) {
      if (!SameStored(stored.data(), record)) Raise(KORVEL_KEYORRECDELETED);
      LockCurrentRecord(n);
      lockedHere = true;
      SavePosition(saved);
    }

    changing = true;
    Maintenance().UpdateKeysForDelete(stored.data(), std::int32_t(n));
    undo.KeysChanged = true;
    Table->IndexFile.MarkHeaderModified();
    {
      TRecordPin pin{file};
      file.GetRecord(nullptr, std::int32_t(n), pin.Record);
      file.FreeRecord(pin.Record);
    }
    // Last, and from here on the delete stands inside a transaction, as for a modify.
    undo.KeysChanged = false;
    Blobs.FreeReplacedBlobs({}, stored.data());
    file.MarkChanged();
    if (!Table->InTransaction) Table->WriteBuffers(false, false);
    RefreshCounters();
    changing = false;
    RepositionAfterChange(stored.data(), n, reposition, true, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Quietly([&] { Resynchronise(saved); });
    if (lockedHere) Quietly([&] { UnlockCurrentRecord(n); });
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  if (LockedRecord == n || lockedHere) UnlockCurrentRecord(n);
  EndWriteOperation();
}

// --- Closing --------------------------------------------------------------------------------

void TDataCursor::CloseChanges() {
  Blobs.FreeBlobs(true);
  if (LockedRecord != 0 && Table) Quietly([&] { UnlockCurrentRecord(LockedRecord); });
  LockedRecord = 0;
  if (TableLocked && Table) Quietly([&] { UnlockTable(); });
  TableLocked = false;
  if (WriteDepth > 0 && Table) {
    WriteDepth = 1;
    Quietly([&] { EndWriteOperation(); });
  }
  WriteDepth = 0;
  KeptMaintenance.reset();
  for (sql::TExpToken*& tree : CalculatedTrees) sql::ReleaseTree(tree);
  CalculatedTrees.clear();
  CalculatedColumns.reset();
  HasCalculated = false;
  AutoIncSupplied = false;
  RecordChanged = false;
}

}  // namespace korvel::index
