#pragma once
// TCursorChanges: what a cursor changes in its table. It holds the cursor's record lock and its
// hold on the table's read lock, counts nested write operations, keeps the index maintenance of
// its changes between them, and carries out insert, modify and delete under the write lock.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/cursor_blobs.h"
#include "engine/tables/cursor_saved_position.h"

namespace korvel::index {

class TDataCursor;

class TCursorChanges {
public:
  explicit TCursorChanges(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorChanges(const TCursorChanges&) = delete;
  TCursorChanges& operator=(const TCursorChanges&) = delete;

  // The cursor's record change operations (see TDataCursor).
  void InsertRecord(std::uint8_t* record, bool reposition);
  void ModifyRecord(std::uint8_t* record, bool releaseLock, bool reposition);
  void DeleteRecord(const std::uint8_t* record, bool reposition);
  TEngineErrorCode GetCurrentRecord(std::uint8_t* record, bool lock);
  void LockCurrentRecord(std::uint32_t record);
  void UnlockCurrentRecord(std::uint32_t record);
  void CancelRecordLock();
  std::uint32_t GetLockedRecord() const { return LockedRecord; }
  void LockTable();
  void UnlockTable();
  void SetAutoIncSupplied(bool on);
  bool GetAutoIncSupplied() const { return AutoIncSupplied; }
  void BeginWriteOperation();
  void EndWriteOperation();

  //! The index maintenance of this cursor's changes, kept across them: its keys and trees are
  //! built again only when the table's index definitions changed.
  TIndexMaintenance& Maintenance();
  //! The stored image of record n (the data file's record size).
  void ReadStoredRecord(std::uint32_t record, std::vector<std::uint8_t>& image);
  //! Gives back what record changes hold when the cursor closes: blobs, locks, expressions.
  void CloseChanges();

private:
  //! What a change did that a failure inside a transaction must undo.
  struct TChangeUndo {
    bool KeysChanged = false;
    std::int32_t LastAutoInc = 0;
    //! The blobs as they were before the change; set once new chains may have been written.
    const std::vector<TCursorBlobs::TBlobSnapshot>* Blobs = nullptr;
  };

  bool HoldsRecordLockOf(std::uint32_t record) const { return LockedRecord == record && record != 0; }
  bool SameStored(const std::uint8_t* a, const std::uint8_t* b) const;
  //! After a failed change: drops what the change left in the caches outside a transaction,
  //! undoes it inside one.
  void AbandonChange(const TChangeUndo& undo);
  //! After a change: the view again, and the cursor on `image` (or where it was).
  void RepositionAfterChange(const std::uint8_t* image, std::uint32_t record, bool reposition, bool deleted,
                             const TCursorSavedPosition& saved);

  TDataCursor& Cursor;
  std::uint32_t LockedRecord = 0;
  bool AutoIncSupplied = false;
  bool RecordChanged = false;
  bool TableLocked = false;
  int WriteDepth = 0;
  std::unique_ptr<TIndexMaintenance> KeptMaintenance;
};

}  // namespace korvel::index
