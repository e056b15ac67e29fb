// TCursorChanges: record locks, write operations, insert, modify and delete.
//
// A change first checks everything that can refuse it (validation, record lock, the record
// as read, unique keys, the blobs' chains) and only then changes the caches; those hold every
// change of the operation until it ends, so a failure after that point drops them and re-reads
// the headers, and the files still hold what they held before. Inside a transaction the caches
// also hold the transaction's earlier changes, so a failed change is undone step by step
// instead: the keys first (the index changes undo themselves when one of them fails), then
// the blobs and the record. Cursor.Blobs of a modified record go to new chains there, and chains the
// record no longer uses are freed last, so that nothing the undo needs is overwritten.
#include "engine/tables/cursor_changes.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/values/byte_order.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"

namespace korvel::index {

using storage::TFieldDescriptor;

namespace {

// The counter wraps instead of overflowing: 41 gives 42 and 0 gives 1, while INT32_MAX and a
// negative value both give 1.
std::int32_t NextAutoIncOf(std::int32_t last) { return last >= INT32_MAX || last < 0 ? 1 : last + 1; }

// Releases a pinned record however the scope is left.
struct TRecordPin {
  // Only a reference is kept, so the file must outlive the pin. Record stays null until a call
  // fills it, and a pin that was never filled releases nothing.
  storage::TDataFile& File;
  storage::TRecord* Record = nullptr;
  ~TRecordPin() {
    if (Record) File.ReleaseRecord(Record);
  }
};

// Runs the clean-up of a failed step without letting its own failure hide the first one.
template <typename F>
void Quietly(F&& step) {
  // Each clean-up step gets its own call in the catch blocks below, so one that throws does not
  // keep the next from running.
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

// --- Locks ----------------------------------------------------------------------------------

void TCursorChanges::LockCurrentRecord(std::uint32_t record) {
  Cursor.RequireOpen();
  // No lock is taken here and LockedRecord stays as it was, which is why ModifyRecord and
  // DeleteRecord test the same two flags before they look at the lock.
  if (Cursor.Exclusive || Cursor.ReadOnlyMedia) return;
  // Saved before the lock is asked for, because taking it can show that the table has changed and
  // the cursor must then be brought back to this position.
  TCursorSavedPosition saved;
  Cursor.SavePosition(saved);
  if (record == 0) record = Cursor.GetPhysicalRecordNumber();
  // The mark is kept by the table, so a record already marked is refused even when this cursor
  // marked it. GetCurrentRecord therefore compares LockedRecord before it calls this method.
  if (record == 0 || Cursor.Table->IsCursorLocked(record)) Cursor.Raise(KORVEL_RECLOCKFAILED);
  const bool held = Cursor.Table->ReadLocked;
  bool changed = Cursor.Table->LockRecord(record);
  // LockRecord can leave the table read-locked. Only a read lock that was not held before is dealt
  // with: inside an operation it is handed over through OperationReadLock, otherwise it ends at
  // once. A read lock the caller already had is left alone.
  if (!held && Cursor.Table->ReadLocked) {
    if (Cursor.OperationDepth > 0)
      Cursor.OperationReadLock = true;
    else
      Cursor.Table->EndRead();
  }
  Cursor.Table->MarkCursorLock(record);
  // A single number is remembered, so a second lock overwrites the first. InsertRecord saves the
  // old number and puts it back for this reason.
  LockedRecord = record;
  // CountersChanged comes first so that it is called even when LockRecord has already reported a
  // change; the other order would skip it.
  changed = Cursor.CountersChanged() || changed;
  if (changed) Cursor.Resynchronise(saved);
}

// For record 0 the remembered lock wins over the current position, so a cursor that has moved
// since still unlocks the record it locked.
void TCursorChanges::UnlockCurrentRecord(std::uint32_t record) {
  Cursor.RequireOpen();
  if (Cursor.Exclusive || Cursor.ReadOnlyMedia) return;
  if (record == 0) record = LockedRecord != 0 ? LockedRecord : Cursor.GetPhysicalRecordNumber();
  if (record == 0) return;
  Cursor.Table->ClearCursorLock(record);
  if (LockedRecord == record) LockedRecord = 0;
  // The cursor's mark and the table's lock are separate, so the mark is cleared even when the
  // table no longer holds a lock on the record.
  if (Cursor.Table->LockedRecords.Test(record)) Cursor.Table->UnlockRecord(record);
}

void TCursorChanges::CancelRecordLock() {
  Cursor.RequireOpen();
  // Worked out before anything is unlocked, since UnlockCurrentRecord sets LockedRecord to 0 and
  // the blobs could then be looked up for the wrong record.
  const std::uint32_t record = LockedRecord != 0 ? LockedRecord : Cursor.GetPhysicalRecordNumber();
  Cursor.Blobs.FreeBlobsOfCancelledEdit(record);
  // Under the optimistic protocol only the mark of a changed record is cleared, so a later
  // ModifyRecord is judged by comparing the images again. Under the others the remembered lock is
  // released.
  if (Cursor.Table->Settings().LockProtocol == storage::lpOptimistic)
    RecordChanged = false;
  else if (LockedRecord != 0)
    UnlockCurrentRecord(LockedRecord);
}

void TCursorChanges::LockTable() {
  Cursor.RequireOpen();
  // Calls are not counted: a second one does nothing, and a single UnlockTable releases the lock.
  if (TableLocked) return;
  TCursorSavedPosition saved;
  Cursor.SavePosition(saved);
  const bool changed = Cursor.Table->BeginQueryRead();
  // Taken from the table rather than assumed, so UnlockTable only ends a read lock that was really
  // obtained.
  TableLocked = Cursor.Table->QueryReadLocked;
  if (changed || Cursor.CountersChanged()) Cursor.Resynchronise(saved);
}

void TCursorChanges::UnlockTable() {
  Cursor.RequireOpen();
  if (!TableLocked) return;
  // Cleared before the call, so the cursor does not go on claiming the lock if EndQueryRead
  // throws.
  TableLocked = false;
  Cursor.Table->EndQueryRead();
}

void TCursorChanges::SetAutoIncSupplied(bool on) {
  Cursor.RequireOpen();
  // Without an auto-increment field the request is dropped, and InsertRecord goes on numbering the
  // rows itself.
  AutoIncSupplied = on && Cursor.Fields.HasAutoIncField();
}

// --- Write operations -----------------------------------------------------------------------

void TCursorChanges::BeginWriteOperation() {
  Cursor.RequireOpen();
  // Only the outermost call takes the write lock; the inner ones just count. InsertRecord,
  // ModifyRecord and DeleteRecord can thus run inside an operation their caller has opened.
  if (WriteDepth++ > 0) return;
  try {
    TCursorSavedPosition saved;
    Cursor.SavePosition(saved);
    // The table's read lock lies inside the write range; it is taken again afterwards.
    if (TableLocked) Cursor.Table->EndQueryRead();
    bool changed = Cursor.Table->BeginWrite();
    changed = Cursor.CountersChanged() || changed;
    if (changed) Cursor.Resynchronise(saved);
  } catch (...) {
    // A failed start leaves no operation open and must not be matched by EndWriteOperation. The
    // change methods therefore call this one before their try block, whose handler does end the
    // operation.
    WriteDepth = 0;
    Quietly([&] { Cursor.Table->EndWrite(); });
    if (TableLocked) Quietly([&] { Cursor.Table->BeginQueryRead(); });
    throw;
  }
}

// Only the outermost end acts: depth 2 just becomes 1, and a call at depth 0 is ignored. The depth
// is already 0 when the buffers are written, so a failing write does not leave the operation open.
void TCursorChanges::EndWriteOperation() {
  if (WriteDepth == 0 || --WriteDepth > 0) return;
  try {
    if (!Cursor.Table->InTransaction) Cursor.Table->WriteBuffers(false, true);
    Cursor.RefreshCounters();
  } catch (...) {
    Quietly([&] { Cursor.Table->EndWrite(); });
    throw;
  }
  Cursor.Table->EndWrite();
  // The table was without this read lock during the write operation. When taking it again reports
  // a change, the cursor is brought back to its place in the new state.
  if (TableLocked && Cursor.Table->BeginQueryRead()) {
    TCursorSavedPosition saved;
    Cursor.SavePosition(saved);
    Cursor.Resynchronise(saved);
  }
}

// Undoes as much as the caller has noted in `undo`, which is filled in step by step as the change
// goes on. It has to run before RestoreBlobs, because FreeNewChains needs the blobs as the failed
// change left them.
void TCursorChanges::AbandonChange(const TChangeUndo& undo) {
  if (!Cursor.Table->InTransaction) {
    Cursor.Table->DiscardBuffers();
  } else {
    // Inside a transaction the caches also hold the transaction's earlier changes.
    if (undo.Blobs) Cursor.Blobs.FreeNewChains(*undo.Blobs);
    // This relies on Maintenance returning the same object that made the change, since that object
    // knows what its last change was.
    if (undo.KeysChanged) Maintenance().UndoLastChange();
    if (Cursor.Table->DataFile.Header().LastAutoInc != undo.LastAutoInc)
      Cursor.Table->DataFile.SetLastAutoInc(undo.LastAutoInc);
  }
  Cursor.RefreshCounters();
}

// The object is kept between changes and built anew only when the field list, language or sort
// differs. The settings below are passed on at each call because they can change while it lives,
// as AutoIncSupplied does through SetAutoIncSupplied.
TIndexMaintenance& TCursorChanges::Maintenance() {
  const std::vector<TFieldDescriptor>* fields = &Cursor.Table->DataFile.Fields();
  const TLanguageId language = Cursor.Table->DataFile.Header().LocaleLanguage;
  const TSortId sort = Cursor.Table->DataFile.Header().LocaleSort;
  if (!KeptMaintenance || !KeptMaintenance->BuiltFor(fields, language, sort))
    KeptMaintenance = std::make_unique<TIndexMaintenance>(Cursor.Table->IndexFile, fields, language, sort);
  KeptMaintenance->ForgetTreesIfDefinitionsChanged();
  KeptMaintenance->AutoIncSupplied = AutoIncSupplied;
  KeptMaintenance->SqlResultSet = Cursor.QueryResult;
  KeptMaintenance->TextKeySource = &Cursor.Text.KeyBuilder();
  return *KeptMaintenance;
}

void TCursorChanges::ReadStoredRecord(std::uint32_t record, std::vector<std::uint8_t>& image) {
  storage::TDataFile& file = Cursor.Table->DataFile;
  image.assign(file.RecordSize(), 0);
  // A number outside the file gives a zeroed image marked deleted, so callers need only test the
  // slot state and not the range.
  if (record == 0 || std::int32_t(record) > file.PhysicalRecordCount()) {
    image[storage::RecSlotState] = storage::SlotDeleted;
    return;
  }
  TRecordPin pin{file};
  file.GetRecord(nullptr, std::int32_t(record), pin.Record);
  // Copies no more than the shorter of the two sizes; bytes the pinned image does not have stay
  // zero.
  std::memcpy(image.data(), pin.Record->Image(), std::min<std::size_t>(image.size(), pin.Record->ImageSize()));
}

// All RecordSize bytes count, the slot state and record number included, and both buffers must be
// at least that long.
bool TCursorChanges::SameStored(const std::uint8_t* a, const std::uint8_t* b) const {
  return std::memcmp(a, b, Cursor.Table->DataFile.RecordSize()) == 0;
}

// With `lock`, the caller passes in the record as it last saw it, and it is compared with a fresh
// read. A difference raises KORVEL_KEYORRECDELETED. Without `lock` this is a plain read.
TEngineErrorCode TCursorChanges::GetCurrentRecord(std::uint8_t* record, bool lock) {
  if (!lock) return Cursor.GetCurrentRecord(record);
  Cursor.RequireOpen();
  const bool pessimistic = Cursor.Table->Settings().LockProtocol == storage::lpPessimistic;
  std::vector<std::uint8_t> asRead(record ? record : Cursor.Navigation.RecordImage().data(),
                                   (record ? record : Cursor.Navigation.RecordImage().data()) + Cursor.GetRecordSize());
  // Each locking read starts afresh, so a difference found by an earlier one no longer blocks
  // ModifyRecord.
  RecordChanged = false;
  return Cursor.Run([&]() -> TEngineErrorCode {
    if (Cursor.AtBOF() || Cursor.AtEOF()) {
      if (record) std::memset(record, 0, Cursor.GetRecordSize());
      return Cursor.AtBOF() && Cursor.AtEOF() ? KORVEL_NOCURRREC : (Cursor.AtBOF() ? KORVEL_BOF : KORVEL_EOF);
    }
    // Skipped when this cursor already holds the record, because LockCurrentRecord refuses a
    // record that is marked as locked.
    if (pessimistic && !Cursor.Exclusive && LockedRecord != Cursor.GetPhysicalRecordNumber()) LockCurrentRecord(0);
    Cursor.LoadCurrentRecord(storage::rdForward);
    if (record && !SameStored(Cursor.Navigation.RecordImage().data(), asRead.data())) {
      if (pessimistic && LockedRecord != 0) UnlockCurrentRecord(LockedRecord);
      // Without a lock to rely on, the mark makes a later ModifyRecord of an unlocked record fail
      // even if its own comparison would pass.
      RecordChanged = !pessimistic;
      Cursor.Raise(KORVEL_KEYORRECDELETED);
    }
    Cursor.CopyCurrentRecord(record);
    return 0;
  });
}

// `image` is the new record after an insert or modify, and the old one after a delete, where its
// key still tells the place the record had.
void TCursorChanges::RepositionAfterChange(const std::uint8_t* image, std::uint32_t record, bool reposition,
                                           bool deleted, const TCursorSavedPosition& saved) {
  std::array<std::uint8_t, kMaxKeySize> key{};
  // Natural order needs no key, so the buffer stays zero and unused there. When no key can be
  // built for the image, the cursor goes back to the saved position as if no repositioning had
  // been asked for.
  if (!reposition || (!Cursor.IsNaturalOrder() && !Cursor.BuildKeyOf(image, key.data()))) {
    Cursor.Resynchronise(saved);
    Cursor.LoadCurrentRecord(storage::rdForward);
    return;
  }
  // The cursor's own change: only this record is judged again.
  if (deleted)
    Cursor.Navigation.RemoveRecordFromView(record);
  else
    Cursor.Navigation.UpdateViewForRecord(record, image);
  Cursor.Navigation.ClearEdges();
  if (Cursor.IsNaturalOrder()) {
    if (Cursor.Navigation.GetViewCount() == 0)
      Cursor.SetEmpty();
    else
      Cursor.GotoNaturalRecord(record);
  } else {
    Cursor.FindKeyPosition(key.data(), true, false);
  }
  Cursor.LoadCurrentRecord(storage::rdForward);
}

// --- Insert ---------------------------------------------------------------------------------

void TCursorChanges::InsertRecord(std::uint8_t* record, bool reposition) {
  // Checks come first, then keys, blobs and the record slot, and the caller's buffer is updated
  // last. Up to `changing` a failure has only locks and positions to put back; after it,
  // AbandonChange is needed too.
  Cursor.RequireOpen();
  if (Cursor.ReadOnly) Cursor.Raise(KORVEL_OSEACCES);
  Cursor.ValidateRecord(record);
  BeginWriteOperation();
  storage::TDataFile& file = Cursor.Table->DataFile;
  const std::vector<std::uint8_t> original(record, record + Cursor.GetRecordSize());
  // Locking the new slot overwrites LockedRecord, so a lock held on another record is remembered
  // here and put back on both ways out.
  const std::uint32_t previousLock = LockedRecord;
  const std::vector<TCursorBlobs::TBlobSnapshot> blobs = Cursor.Blobs.SnapshotBlobs();
  TCursorSavedPosition saved;
  Cursor.SavePosition(saved);
  std::uint32_t n = 0;
  bool locked = false, changing = false;
  TChangeUndo undo;
  try {
    // This only foresees the slot. The number is needed for the lock, the link and the keys before
    // AllocateRecord really takes the slot further down.
    n = std::uint32_t(file.NextFreeSlot());
    LockCurrentRecord(n);
    locked = true;
    // Saved again because LockCurrentRecord may have resynchronised the cursor.
    Cursor.SavePosition(saved);

    std::vector<std::uint8_t> image(record, record + file.RecordSize());
    image[storage::RecSlotState] = storage::SlotLive;
    storage::StoreLE<std::int32_t>(image.data() + storage::RecLink, std::int32_t(n));
    // Every record gets its own value, with or without an auto-increment field: it is the row
    // suffix that keeps equal keys of a non-unique index apart, and slot 31's key.
    std::int32_t lastAutoInc = file.Header().LastAutoInc;
    if (AutoIncSupplied) {
      // A supplied value can only raise the counter: with the counter at 10, a supplied 25 makes
      // it 25, while a supplied 4 leaves it at 10.
      lastAutoInc = std::max(lastAutoInc, storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc));
    } else {
      lastAutoInc = NextAutoIncOf(lastAutoInc);
      storage::StoreLE<std::int32_t>(image.data() + storage::RecAutoInc, lastAutoInc);
    }
    std::vector<std::uint8_t> reused;
    // A slot other than the next new one has been used before. Its old image is passed on to the
    // key update; for a new slot `reused` stays empty and null is passed.
    if (std::int32_t(n) != file.Header().NextRecordNo) ReadStoredRecord(n, reused);
    Cursor.Blobs.CheckBlobsForWrite(record, 0);
    TIndexMaintenance& maintenance = Maintenance();
    maintenance.CheckKeysForInsert(image.data());

    changing = true;
    // The old counter is noted before it is overwritten, so that AbandonChange can set it back
    // inside a transaction.
    undo.LastAutoInc = file.Header().LastAutoInc;
    file.SetLastAutoInc(lastAutoInc);
    maintenance.UpdateKeysForInsert(image.data(), std::int32_t(n), reused.empty() ? nullptr : reused.data());
    // Set only once all keys are in. If the update itself fails it has already undone its own
    // work, and a second undo must not follow.
    undo.KeysChanged = true;
    undo.Blobs = &blobs;
    // Has to come before the image is copied into the slot, because it replaces the open blobs'
    // handles in the image with stored references.
    Cursor.Blobs.WriteBlobsOf(record, image.data(), false);
    {
      TRecordPin pin{file};
      file.AllocateRecord(nullptr, pin.Record);
      // The keys and the link already carry n, so a record placed in another slot would not match
      // them.
      if (pin.Record->RecordNo != std::int32_t(n)) Cursor.Raise(KORVEL_FILECORRUPT);
      // Bytes 0..4 (slot state and own number) belong to the slot.
      std::memcpy(pin.Record->Image() + storage::RecAutoInc, image.data() + storage::RecAutoInc,
                  image.size() - storage::RecAutoInc);
      pin.Record->Modified = true;
      // The slot's own leading bytes are taken back into the image, so the caller receives the
      // record exactly as it is stored.
      std::memcpy(image.data(), pin.Record->Image(), storage::RecAutoInc);
    }
    Cursor.Table->IndexFile.MarkHeaderModified();
    file.MarkChanged();
    // Done while `changing` is still set, so a failed write is abandoned like any other failed
    // step.
    if (!Cursor.Table->InTransaction) Cursor.Table->WriteBuffers(false, false);
    Cursor.RefreshCounters();
    changing = false;

    // The handles are in `record`, so the buffers must be released before the copy below
    // overwrites them with stored references.
    Cursor.Blobs.ReleaseBlobsOf(record);
    std::memcpy(record, image.data(), image.size());
    Cursor.CalculateFields(record);
    RepositionAfterChange(image.data(), n, reposition, false, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Cursor.Blobs.RestoreBlobs(blobs);
    std::memcpy(record, original.data(), Cursor.GetRecordSize());
    Quietly([&] { Cursor.Resynchronise(saved); });
    if (locked) Quietly([&] { UnlockCurrentRecord(n); });
    // Comes after the unlock, which clears LockedRecord when it names the new slot.
    LockedRecord = previousLock;
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  UnlockCurrentRecord(n);
  LockedRecord = previousLock;
  EndWriteOperation();
}

// --- Modify ---------------------------------------------------------------------------------

void TCursorChanges::ModifyRecord(std::uint8_t* record, bool releaseLock, bool reposition) {
  Cursor.RequireOpen();
  if (Cursor.ReadOnly) Cursor.Raise(KORVEL_OSEACCES);
  Cursor.ValidateRecord(record);
  // Number and image are taken before the write operation begins, since beginning it can
  // resynchronise the cursor. They name the record the caller edited, not one the cursor may have
  // moved to.
  const std::uint32_t n = (Cursor.AtBOF() || Cursor.AtEOF()) ? 0 : Cursor.GetPhysicalRecordNumber();
  if (n == 0) Cursor.Raise(KORVEL_NOCURRREC);
  const bool optimistic = Cursor.Table->Settings().LockProtocol == storage::lpOptimistic;
  const std::vector<std::uint8_t> asRead = Cursor.Navigation.RecordImage();
  BeginWriteOperation();
  storage::TDataFile& file = Cursor.Table->DataFile;
  const std::vector<std::uint8_t> original(record, record + Cursor.GetRecordSize());
  const std::vector<TCursorBlobs::TBlobSnapshot> blobs = Cursor.Blobs.SnapshotBlobs();
  TCursorSavedPosition saved;
  Cursor.SavePosition(saved);
  bool lockedHere = false, changing = false;
  TChangeUndo undo;
  std::vector<std::uint8_t> stored;
  try {
    ReadStoredRecord(n, stored);
    // The record may have been deleted since it was read; its slot then still exists but is no
    // longer live.
    if (stored[storage::RecSlotState] != storage::SlotLive) Cursor.Raise(KORVEL_KEYORRECDELETED);
    // Without the edit's lock (optimistic, or an edit that never locked) the record must be
    // as it was read, and is locked for the time of the write.
    if (!Cursor.Exclusive && !Cursor.ReadOnlyMedia && LockedRecord != n) {
      if (RecordChanged || !SameStored(stored.data(), asRead.data())) {
        // The mark stays after the failure, so trying again without reading the record anew fails
        // as well.
        RecordChanged = true;
        Cursor.Raise(KORVEL_KEYORRECDELETED);
      }
      LockCurrentRecord(n);
      lockedHere = true;
      Cursor.SavePosition(saved);
    }

    std::vector<std::uint8_t> image(record, record + file.RecordSize());
    // The slot state and record number come from the file, whatever the caller's buffer holds in
    // those bytes.
    std::memcpy(image.data(), stored.data(), storage::RecAutoInc);
    // The value is the row's identity (the row suffix of its keys), with or without a field.
    std::int32_t lastAutoInc = file.Header().LastAutoInc;
    // Without a supplied value the stored one is kept, so the keys keep their row suffix and the
    // counter does not move. A supplied value replaces it and can only raise the counter.
    if (AutoIncSupplied)
      lastAutoInc = std::max(lastAutoInc, storage::LoadLE<std::int32_t>(image.data() + storage::RecAutoInc));
    else
      std::memcpy(image.data() + storage::RecAutoInc, stored.data() + storage::RecAutoInc, 4);
    Cursor.Blobs.CheckBlobsForWrite(record, std::int32_t(n));
    TIndexMaintenance& maintenance = Maintenance();
    maintenance.CheckKeysForModify(image.data(), stored.data());

    changing = true;
    undo.LastAutoInc = file.Header().LastAutoInc;
    file.SetLastAutoInc(lastAutoInc);
    // Other programs keep their cached pages until the index header changes.
    if (maintenance.UpdateKeysForModify(image.data(), stored.data(), std::int32_t(n)))
      Cursor.Table->IndexFile.MarkHeaderModified();
    undo.KeysChanged = true;
    undo.Blobs = &blobs;
    // Inside a transaction the old chains must survive until the change can no longer be undone,
    // so new ones are written. Outside one, a blob is written over its own chain, and `kept` names
    // the chains the record still owns.
    const std::vector<std::int32_t> kept = Cursor.Blobs.WriteBlobsOf(record, image.data(), Cursor.Table->InTransaction);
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
    // With the current counter noted and the rest empty, a later AbandonChange inside a
    // transaction undoes neither keys, blobs nor counter.
    undo.LastAutoInc = file.Header().LastAutoInc;
    Cursor.Blobs.FreeReplacedBlobs(kept, stored.data());
    file.MarkChanged();
    if (!Cursor.Table->InTransaction) Cursor.Table->WriteBuffers(false, false);
    Cursor.RefreshCounters();
    changing = false;

    RecordChanged = false;
    Cursor.Blobs.ReleaseBlobsOf(record);
    std::memcpy(record, image.data(), image.size());
    Cursor.CalculateFields(record);
    // Under the optimistic protocol the lock only covers the write itself. Clearing the flag keeps
    // the handler from unlocking again if repositioning fails.
    if (lockedHere && optimistic) {
      UnlockCurrentRecord(n);
      lockedHere = false;
    }
    RepositionAfterChange(image.data(), n, reposition, false, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Cursor.Blobs.RestoreBlobs(blobs);
    std::memcpy(record, original.data(), Cursor.GetRecordSize());
    Quietly([&] { Cursor.Resynchronise(saved); });
    if (lockedHere) Quietly([&] { UnlockCurrentRecord(n); });
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  // Under the pessimistic protocol the lock stays with the cursor when `releaseLock` is false,
  // even if it was taken in this call.
  if (!optimistic && releaseLock && LockedRecord == n) UnlockCurrentRecord(n);
  EndWriteOperation();
}

// --- Delete ---------------------------------------------------------------------------------

void TCursorChanges::DeleteRecord(const std::uint8_t* record, bool reposition) {
  // Unlike a modify, the record number is read after the write operation has begun. For a record
  // that is not locked, the comparison with the caller's image guards against deleting another
  // one.
  Cursor.RequireOpen();
  if (Cursor.ReadOnly) Cursor.Raise(KORVEL_OSEACCES);
  BeginWriteOperation();
  storage::TDataFile& file = Cursor.Table->DataFile;
  const std::uint32_t n = (Cursor.AtBOF() || Cursor.AtEOF()) ? 0 : Cursor.GetPhysicalRecordNumber();
  TCursorSavedPosition saved;
  Cursor.SavePosition(saved);
  bool lockedHere = false, changing = false;
  TChangeUndo undo;
  undo.LastAutoInc = file.Header().LastAutoInc;
  try {
    if (n == 0) Cursor.Raise(KORVEL_NOCURRREC);
    std::vector<std::uint8_t> stored;
    ReadStoredRecord(n, stored);
    if (stored[storage::RecSlotState] != storage::SlotLive) Cursor.Raise(KORVEL_KEYORRECDELETED);
    if (Cursor.Table->IsCursorLocked(n)) {
      // The record is marked as locked, but not as the one this cursor remembers, so the delete is
      // refused.
      if (LockedRecord != n) Cursor.Raise(KORVEL_RECLOCKFAILED);
      Cursor.Blobs.FreeBlobs(true);
    } else if (!Cursor.Exclusive && !Cursor.ReadOnlyMedia) {
      if (!SameStored(stored.data(), record)) Cursor.Raise(KORVEL_KEYORRECDELETED);
      LockCurrentRecord(n);
      lockedHere = true;
      Cursor.SavePosition(saved);
    }

    changing = true;
    // The keys are removed by the image read from the file, as that is what the index was built
    // from, and while the record still occupies its slot.
    Maintenance().UpdateKeysForDelete(stored.data(), std::int32_t(n));
    undo.KeysChanged = true;
    Cursor.Table->IndexFile.MarkHeaderModified();
    {
      TRecordPin pin{file};
      file.GetRecord(nullptr, std::int32_t(n), pin.Record);
      file.FreeRecord(pin.Record);
    }
    // Last, and from here on the delete stands inside a transaction, as for a modify.
    undo.KeysChanged = false;
    // The empty list means that the record keeps none of its chains, so all those its stored image
    // refers to are freed.
    Cursor.Blobs.FreeReplacedBlobs({}, stored.data());
    file.MarkChanged();
    if (!Cursor.Table->InTransaction) Cursor.Table->WriteBuffers(false, false);
    Cursor.RefreshCounters();
    changing = false;
    RepositionAfterChange(stored.data(), n, reposition, true, saved);
  } catch (...) {
    if (changing) Quietly([&] { AbandonChange(undo); });
    Quietly([&] { Cursor.Resynchronise(saved); });
    if (lockedHere) Quietly([&] { UnlockCurrentRecord(n); });
    Quietly([&] { EndWriteOperation(); });
    throw;
  }
  if (LockedRecord == n || lockedHere) UnlockCurrentRecord(n);
  EndWriteOperation();
}

// --- Closing --------------------------------------------------------------------------------

void TCursorChanges::CloseChanges() {
  // Closing goes on past failures: locks and the write operation are ended through Quietly, and
  // the fields are reset whatever happens there. It relies on the cursor still counting as open,
  // because the unlock methods ask for that.
  Cursor.Blobs.FreeBlobs(true);
  if (LockedRecord != 0 && Cursor.Table) Quietly([&] { UnlockCurrentRecord(LockedRecord); });
  LockedRecord = 0;
  // Done before the write operation ends, because EndWriteOperation would take the table's read
  // lock again while TableLocked is set.
  if (TableLocked && Cursor.Table) Quietly([&] { UnlockTable(); });
  TableLocked = false;
  if (WriteDepth > 0 && Cursor.Table) {
    // Any nesting is cut to one level, so a single call really ends the operation: a depth of 3
    // would otherwise only drop to 2.
    WriteDepth = 1;
    Quietly([&] { EndWriteOperation(); });
  }
  WriteDepth = 0;
  KeptMaintenance.reset();
  Cursor.Fields.ReleaseCalculated();
  AutoIncSupplied = false;
  RecordChanged = false;
}

}  // namespace korvel::index
