#pragma once
// TDataCursor: one position in one table in one order, either an index (slots 0..32) or the
// natural record order (255, or slot 0 of a table without a primary key).
//
// Position. In index order the cursor keeps a private copy of what it uses of the leaf page
// that holds its entry (LeafPage: the page's links and the entry), the entry's place in it
// (Slot) and the entry's ordinal among all entries of the index (Position, from the subtree
// counts). A move re-fetches that one page from the shared cache, steps along it and its
// neighbours and copies from the page it ends on. In natural
// order the view is a bitmap of record numbers; RecordNumber is the current record and
// Position its ordinal among the set bits.
//
// States: empty (AtBOF and AtEOF), before the first record (AtBOF, on the first entry), on a
// record, after the last (AtEOF, on the last entry or on the first key past the range).
//
// Change detection. Every read operation runs between BeginOperation and EndOperation. With
// the session's StrictChangeDetection the table's read lock is taken there and the headers
// re-read; otherwise only the header change counters are compared, and the read lock and
// header check happen on the first cache miss (SynchroniseOnMiss). Either way a change by
// another cursor or program re-positions the cursor on its bookmark; a change found in the
// middle of an operation restarts the operation from there.
//
// Navigation results: 0, KORVEL_BOF, KORVEL_EOF, KORVEL_NOCURRREC, KORVEL_RECNOTFOUND; every
// other failure is raised as an engine error with the table name and the directory's
// DisplayName.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/errors/error_codes.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_maintenance.h"
#include "engine/index/index_tree.h"
#include "engine/index/keys.h"
#include "engine/values/field_definition.h"
#include "engine/storage/lock_regions.h"
#include "engine/storage/blob_buffer.h"
#include "engine/tables/record_sort.h"
#include "engine/storage/records_bitmap.h"
#include "engine/storage/table_services.h"

namespace korvel::storage {
class TDataDirectory;
class TDataTable;
}  // namespace korvel::storage

namespace korvel::sql {
class TExpToken;
}  // namespace korvel::sql

namespace korvel::index {

//! The cursor's own copy of what it uses of one leaf page: the links and the current entry.
struct TLeafCopy {
  std::uint32_t PageNumber = 0;
  std::uint32_t PrevPage = 0;
  std::uint32_t NextPage = 0;
  std::uint32_t EntryCount = 0;
  std::uint32_t CurrentPointer = 0;
  std::vector<std::uint8_t> CurrentKey;

  void Clear() { PageNumber = PrevPage = NextPage = EntryCount = CurrentPointer = 0; }
  //! Takes the page's links and entry `slot` only: the cursor reads no other entry of its
  //! copy. REQUIRES: slot < the page's entry count.
  void CopyFrom(const TPage& page, std::uint32_t slot);
  //! The key and record number of the entry that was copied (the cursor's Slot).
  const std::uint8_t* Key() const { return CurrentKey.data(); }
  std::uint32_t Pointer() const { return CurrentPointer; }
};

//! The values of a table's data file header that a cursor reports.
struct TTableHeaderInfo {
  std::uint32_t BlobBlockSize = 0;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::uint16_t UserMajorVersion = 0;
  std::uint16_t UserMinorVersion = 0;
  std::string Description;
  bool Encrypted = false;
  //! A secret: never print or log it. Empty when the table is not encrypted.
  std::string Password;
};

class TDataCursor final : public storage::TCursorServices {
public:
  //! Asked for an encrypted table's password the session does not know; true once the user
  //! supplied passwords to the session, false to give up.
  using TPasswordCallback = std::function<bool()>;
  //! Receives the progress of a long operation (an index build) in whole percent.
  using TProgressCallback = std::function<void(int percent)>;

  explicit TDataCursor(storage::TDataDirectory& directory);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // storage::TCursorServices
  bool SynchroniseOnMiss() override;
  std::int32_t ReadAheadEstimate(storage::TReadDirection direction) const override;
  bool IsExclusive() const override { return Exclusive; }

  // Opening and closing. The setters raise KORVEL_TABLEOPEN on an open cursor.
  //! Any directory part is dropped, and a ".DAT" extension in any letter case.
  void SetTableName(const std::string& name);
  const std::string& GetTableName() const { return TableName; }
  void SetExclusive(bool on);
  void SetReadOnly(bool on);
  void SetInMemory(bool on);
  void SetTemporary(bool on);
  void SetQueryResult(bool on);
  void SetSqlSource(bool on);
  void SetPasswordCallback(TPasswordCallback callback) { PasswordCallback = std::move(callback); }
  void SetProgressCallback(TProgressCallback callback) { ProgressCallback = std::move(callback); }
  //! Opens the table and positions before the first record of index 0 (or natural order);
  //! nothing when already open. A failure leaves the cursor closed.
  void Open();
  //! Gives the table back to the directory; nothing when closed.
  void Close(bool discard = false);
  bool IsOpen() const { return IsOpen_; }
  //! A new open cursor on the same table, in the same order, on the same record.
  std::unique_ptr<TDataCursor> Clone();

  // Navigation.
  void First();
  void Last();
  //! 0 or KORVEL_EOF; `buffer` (RecordSize bytes, may be null) gets the record, zeros at EOF.
  TEngineErrorCode GetNextRecord(std::uint8_t* buffer = nullptr);
  //! 0 or KORVEL_BOF.
  TEngineErrorCode GetPriorRecord(std::uint8_t* buffer = nullptr);
  //! 0, KORVEL_BOF, KORVEL_EOF or KORVEL_NOCURRREC. Record locks are not taken here yet.
  TEngineErrorCode GetCurrentRecord(std::uint8_t* buffer = nullptr);
  //! Reads up to `count` records forward into consecutive RecordSize-byte buffers; `count`
  //! becomes the number read. The result is that of the stopping read.
  TEngineErrorCode GetNextRecords(std::uint32_t& count, std::uint8_t* buffer);
  //! Re-synchronises and re-positions on the current record.
  void Refresh();

  // Record numbers and counts.
  //! 1-based number of the current record in the view; 0 when none.
  std::uint32_t GetRecordNumber() const;
  //! True when the cursor is now on record n of the view. The caller then reads the record.
  bool SetRecordNumber(std::uint32_t n);
  //! The current record's number in the data file, 0 if none.
  std::uint32_t GetPhysicalRecordNumber() const;
  std::uint32_t GetRecordCount();
  //! Live records of the table, from the index file header.
  std::uint32_t GetTotalRecordCount() const;
  //! How many record slots from the current one on the cursor expects to read in a row (1..n).
  std::int32_t CountReadAheadRecords(std::int32_t limit, storage::TReadDirection direction) const;
  //! Whether a record read that misses the cache would take the table's read lock first.
  bool MissTakesTheReadLock() const;

  // Bookmarks.
  std::size_t GetBookmarkSize() const;
  //! GetBookmarkSize() bytes: the current key in index order, the record number in natural order.
  void GetBookmark(std::uint8_t* bookmark) const;
  //! True when on exactly that record (always true when nearest is allowed).
  bool GotoBookmark(const std::uint8_t* bookmark, bool nearestAllowed = true, bool synchronised = false);
  //! −1, 0 or 1 in the current order.
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const;
  //! 0, or KORVEL_RECNOTFOUND when this cursor's view has no entry for other's record.
  TEngineErrorCode GotoCursorRecord(TDataCursor& other);

  // Orders.
  //! The index of that name (letter case ignored, the empty name is the primary index);
  //! KORVEL_INVALIDINDEXNAME when there is none.
  void SwitchToIndex(const std::string& name);
  //! 0..32 or 255 (natural order); keeps the current record current and removes any range.
  void SwitchToIndexNumber(std::uint8_t number);
  //! 120 zero bytes for 255.
  TIndexDescriptor GetIndexDescriptor(std::uint8_t slot) const;
  std::uint8_t GetIndexCount() const;
  bool IsNaturalOrder() const;
  std::uint8_t GetIndexNumber() const { return IndexNumber; }
  //! Defines a secondary index and builds it over the table's records; the cursor then goes
  //! back to its index, before the first record. Needs the table open exclusively
  //! (KORVEL_NEEDEXCLACCESS) and a writable cursor (KORVEL_OSEACCES); a unique index meeting
  //! a key twice is refused with KORVEL_KEYVIOL and leaves no trace.
  void AddIndex(const TIndexDescriptor& descriptor);
  //! Drops the index of that name (the empty name is the primary index); the cursor is then on
  //! the primary index, before the first record. KORVEL_INVALIDINDEXNAME when there is none.
  void DeleteIndex(const std::string& name);
  const std::string& GetIndexName() const { return IndexName; }

  // The table's header values; a closed cursor reads them from the data file each time.
  std::uint32_t GetBlobBlockSize();
  std::uint32_t GetBlobDataSize();
  std::uint16_t GetLanguageId();
  std::uint16_t GetSortId();
  std::uint16_t GetUserMajorVersion();
  std::uint16_t GetUserMinorVersion();
  std::string GetDescription();
  bool IsEncrypted();
  std::string GetTablePassword();

  //! Nothing for code 0; otherwise raises it with the table and database names.
  void RaiseError(TEngineErrorCode code) const;
  [[noreturn]] void RaiseErrorWithText(TEngineErrorCode code, const std::string& text) const;

  // Record changes: fields, validation, insert, modify and delete, blobs, table locks.
  //! How OpenBlob uses a blob: reading only, or reading and writing.
  enum TBlobOpenMode : std::uint8_t { bomReadOnly = 0, bomReadWrite = 1 };
  //! Most blobs one cursor may have open at a time.
  static constexpr std::size_t MaxOpenBlobs = 128;

  //! The descriptor of field `fieldNo` (1-based); KORVEL_OUTOFRANGE with the number as field.
  storage::TFieldDescriptor GetFieldDescriptor(std::uint16_t fieldNo) const;
  //! False when no field has that name (letter case ignored).
  bool FindFieldByName(const std::string& name, storage::TFieldDescriptor& field) const;
  //! Replaces the field descriptors (result cursors); calculated fields get room after RecordSize.
  void SetFieldDescriptors(const std::vector<storage::TFieldDescriptor>& fields);
  //! Gives calculated field `fieldNo` its type-checked expression, compiled here once.
  void SetCalculatedExpression(std::uint16_t fieldNo, const sql::TExpToken* checkedTree);
  //! `isNull` and, when `value` is given, the stored bytes (4 for a blob and the auto-increment field).
  void GetField(std::uint16_t fieldNo, const std::uint8_t* record, bool& isNull, std::uint8_t* value) const;
  //! Writes a value in its stored encoding (null `value` = NULL); calculated fields only when asked.
  void PutField(std::uint16_t fieldNo, std::uint8_t* record, const std::uint8_t* value, bool calculated = false);
  void ClearRecord(std::uint8_t* record) const;
  //! Zeros, then the fields' default values.
  void InitRecord(std::uint8_t* record);
  //! The current record's values (blobs copied by content) for a new record; at BOF or EOF those
  //! of the first or last record of the view. 0, or KORVEL_NOCURRREC for an empty view.
  TEngineErrorCode CopyRecordForAppend(std::uint8_t* record);
  void CalculateFields(std::uint8_t* record);
  //! KORVEL_REQDERR, KORVEL_MINVALERR or KORVEL_MAXVALERR with the field and table names.
  void ValidateRecord(const std::uint8_t* record);

  //! Adds the record; nothing is stored when it fails.
  void InsertRecord(std::uint8_t* record, bool reposition = true);
  //! Replaces the current record with `record`; nothing is stored when it fails.
  void ModifyRecord(std::uint8_t* record, bool releaseLock = true, bool reposition = true);
  //! Deletes the current record; `record` is that record as the caller last read it.
  void DeleteRecord(const std::uint8_t* record, bool reposition = true);
  //! As GetCurrentRecord; with `lock` the record is readied for an edit under the session's lock
  //! protocol and `record` (as last read) must still be what is stored: KORVEL_KEYORRECDELETED.
  TEngineErrorCode GetCurrentRecord(std::uint8_t* record, bool lock);
  //! Record lock of record n (0 = the current one); KORVEL_RECLOCKFAILED.
  void LockCurrentRecord(std::uint32_t record = 0);
  void UnlockCurrentRecord(std::uint32_t record = 0);
  //! Ends an edit without posting it.
  void CancelRecordLock();
  std::uint32_t GetLockedRecord() const { return LockedRecord; }
  //! Keeps the table's read lock across operations until UnlockTable.
  void LockTable();
  void UnlockTable();
  //! The caller provides auto-increment values (only for a table with an auto-increment field).
  void SetAutoIncSupplied(bool on);
  bool GetAutoIncSupplied() const { return AutoIncSupplied; }
  //! The table's write lock for a change, re-synchronising the cursor on another writer's change.
  void BeginWriteOperation();
  //! Writes the buffers out (unless in a transaction), trims the caches, releases the write lock.
  void EndWriteOperation();

  // Blobs. A field of an open blob holds its handle, a negative number, in the caller's record.
  //! 0, KORVEL_NOTABLOB, KORVEL_OPENBLOBLIMIT or KORVEL_INVALIDBLOBOFFSET; `size` gets its size.
  TEngineErrorCode OpenBlob(std::uint16_t fieldNo, std::uint8_t* record, TBlobOpenMode mode, std::uint32_t& size);
  //! An unmodified blob is released and the field gets its stored reference back.
  TEngineErrorCode CloseBlob(std::uint16_t fieldNo, std::uint8_t* record);
  TEngineErrorCode ReadBlob(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t offset,
                            std::uint32_t count, void* destination, std::uint32_t& bytesRead);
  TEngineErrorCode WriteBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                             const void* source);
  TEngineErrorCode TruncateBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t size);
  TEngineErrorCode GetBlobSize(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t& size);
  //! Drops every blob buffer, or only those marked for release after the current operation.
  void FreeBlobs(bool all);
  std::size_t OpenBlobCount() const { return OpenBlobs.size(); }

  // What the other cursor operations (record changes, ranges, filters) build on.
  storage::TDataTable* GetTable() const { return Table; }
  storage::TDataDirectory& GetDirectory() const { return Directory; }
  std::uint16_t GetFieldCount() const { return FieldCount; }
  std::uint32_t GetRecordSize() const { return RecordSize; }
  const std::vector<storage::TFieldDescriptor>& GetFieldDescriptors() const { return FieldDescriptors; }
  //! "Table.Field" of each field (none for a query-result cursor).
  const std::vector<std::string>& GetQualifiedFieldNames() const { return QualifiedNames; }
  //! The image of the current record as last loaded (zeros when there is none).
  const std::uint8_t* GetCurrentRecordImage() const { return CurrentRecord.data(); }
  const TKeys* GetKeys() const { return Keys.get(); }
  bool AtBOF() const { return AtBOF_; }
  bool AtEOF() const { return AtEOF_; }
  bool GetReadOnly() const { return ReadOnly; }
  bool GetExclusive() const { return Exclusive; }
  //! Takes the table's header change counters as seen: after this cursor's own writes.
  void RefreshCounters();
  //! Recomputes the range ordinals and, when active, the view bitmap.
  void RebuildView();

  //! Rewrites the records in the order of the request (a query result table, which the SQL
  //! engine opens exclusively: KORVEL_NEEDEXCLACCESS otherwise); nothing when the table has a
  //! primary or secondary index. The cursor is then before the first record.
  void SortRecords(storage::TSortRequest request);

  // Range (its operations come with key search); no range: all of the index.
  bool RangeActive = false;
  std::array<std::uint8_t, kMaxKeySize> RangeStart{};
  std::array<std::uint8_t, kMaxKeySize> RangeEnd{};
  std::uint32_t RangeFirst = 0;
  std::uint32_t RangeLast = 0;
  // View (filters build on it): in natural order the live records.
  storage::TRecordsBitmap ViewBitmap;
  storage::TRecordsBitmap WorkBitmap1;
  storage::TRecordsBitmap WorkBitmap2;
  bool ViewBitmapActive = false;
  std::uint32_t ViewCount = 0;
  //! Active filters; none until filters exist. The view counts them as it is built.
  std::uint32_t ActiveFilterCount = 0;

  // Ranges and key search. A bound or search key is a built key (KeySize bytes) or a record
  // image from which the current index's key is built. Nothing happens in natural order.
  //! Limits the view to the keys from start to end, both inclusive in index order, and keeps
  //! the current record when it lies inside (else the nearer end of the range). A bound with a
  //! field count below the index's (or any bound of a non-unique index; 0 = all fields) covers
  //! every key with those leading fields; a null bound sets no limit at that end.
  void SetRange(bool keysBuilt, const std::uint8_t* start, std::uint16_t startFields, const std::uint8_t* end,
                std::uint16_t endFields);
  //! The whole index again, keeping the current record.
  void CancelRange();
  //! RangeFirst and RangeLast from the subtree counts, both 0 when no key lies in the range.
  void RecomputeRangeBounds();
  //! Positions by key: a partial search (fewer fields, a partial text of `partialLength`
  //! characters for the next field, or a non-unique index) lands on the first key with that
  //! prefix or the next greater one; a full search of a unique index moves only when the key
  //! exists or `nearest` is set. True when the record reached matches; it is copied to
  //! `record` (RecordSize bytes, may be null).
  bool FindKey(bool keyBuilt, const std::uint8_t* key, std::uint8_t* record, std::uint16_t partialLength,
               bool nearest, std::uint16_t fieldCount);
  //! The key of a record image in the current index (KeySize bytes; zeros for the text index).
  void BuildKey(const std::uint8_t* image, std::uint8_t* key) const;
  //! Bytes of a key made of the first `fields` index fields and `partialLength` characters of
  //! the next one.
  std::size_t PartialKeyLength(std::uint16_t fields, std::uint16_t partialLength) const;

private:
  struct TSavedPosition {
    std::array<std::uint8_t, kMaxKeySize> Bookmark{};
    bool AtBOF = false;
    bool AtEOF = false;
  };
  struct TIndexPosition {
    TLeafCopy* Leaf = nullptr;
    std::uint32_t Slot = 0;
    std::uint32_t Position = 0;
  };
  class TOperation;
  class TTableChanged {};

  // Record changes (private).
  struct TOpenBlob {
    std::int32_t Id = 0;
    TBlobOpenMode Mode = bomReadOnly;
    //! Dropped by FreeBlobs(false), after the operation that opened it for its own use.
    bool ReleaseAfterOperation = false;
    storage::TBlobBuffer Buffer;
  };
  class TCalculatedColumns;
  //! The state of an open blob before a change writes it, to put back when the change fails.
  struct TBlobSnapshot {
    TOpenBlob* Blob = nullptr;
    std::int32_t FirstBlock = 0;
    std::int32_t BlobStamp = 0;
    bool Modified = false;
  };

  const storage::TFieldDescriptor& FieldOf(std::uint16_t fieldNo) const;
  std::span<std::uint8_t> Image(std::uint8_t* record) const { return {record, RecordSize}; }
  std::span<const std::uint8_t> Image(const std::uint8_t* record) const { return {record, RecordSize}; }
  std::uint32_t LocaleId() const { return std::uint32_t(SortId) << 16 | LanguageId; }
  void PutDefault(std::uint8_t* record, const storage::TFieldDescriptor& field);
  //! -1, 0 or 1 of the field's value against a rule text.
  int CompareWithRule(const std::uint8_t* record, const storage::TFieldDescriptor& field, const std::string& text) const;
  [[noreturn]] void RaiseField(TEngineErrorCode code, const storage::TFieldDescriptor& field) const;
  //! The index maintenance of this cursor's changes, kept across them: its keys and trees are
  //! built again only when the table's index definitions changed.
  TIndexMaintenance& Maintenance();
  bool HoldsRecordLockOf(std::uint32_t record) const { return LockedRecord == record && record != 0; }
  //! The stored image of record n (the data file's record size).
  void ReadStoredRecord(std::uint32_t record, std::vector<std::uint8_t>& image);
  bool SameStored(const std::uint8_t* a, const std::uint8_t* b) const;
  //! What a change did that a failure inside a transaction must undo.
  struct TChangeUndo {
    bool KeysChanged = false;
    std::int32_t LastAutoInc = 0;
    //! The blobs as they were before the change; set once new chains may have been written.
    const std::vector<TBlobSnapshot>* Blobs = nullptr;
  };
  //! After a failed change: drops what the change left in the caches outside a transaction,
  //! undoes it inside one.
  void AbandonChange(const TChangeUndo& undo);
  //! After a change: the view again, and the cursor on `image` (or where it was).
  void RepositionAfterChange(const std::uint8_t* image, std::uint32_t record, bool reposition, bool deleted,
                             const TSavedPosition& saved);
  //! Blobs of `record` for writing: KORVEL_MEMOCORRUPT for a modified blob of another record,
  //! KORVEL_KEYORRECDELETED for one whose chain someone else rewrote. Changes nothing.
  void CheckBlobsForWrite(const std::uint8_t* record, std::int32_t recordNo);
  //! Writes the record's modified blobs and puts the references into `image`; `newChains`
  //! writes each into a new chain instead of over its own. Returns, per field, the old chain
  //! the field still owns (0 when none).
  std::vector<std::int32_t> WriteBlobsOf(const std::uint8_t* record, std::uint8_t* image, bool newChains);
  //! Frees the chains of `old` that the record no longer owns (`kept`, per field, from
  //! WriteBlobsOf; empty: every chain).
  void FreeReplacedBlobs(const std::vector<std::int32_t>& kept, const std::uint8_t* old);
  //! Frees the chains written since `snapshot` was taken (a failed change's).
  void FreeNewChains(const std::vector<TBlobSnapshot>& snapshot);
  //! At BOF the first, at EOF the last record of the view, into `image` (RecordSize bytes),
  //! the position kept; false when the view is empty.
  bool EdgeRecordOfView(std::vector<std::uint8_t>& image);
  //! Releases the blob buffers `record` holds handles of.
  void ReleaseBlobsOf(const std::uint8_t* record);
  std::vector<TBlobSnapshot> SnapshotBlobs() const;
  static void RestoreBlobs(const std::vector<TBlobSnapshot>& snapshot);
  //! Gives back what record changes hold when the cursor closes: blobs, locks, expressions.
  void CloseChanges();
  TOpenBlob* FindOpenBlob(const storage::TFieldDescriptor& field, const std::uint8_t* record);
  void DropBlob(TOpenBlob* blob);
  //! Drops the blob, keeping it as SpareBlob when its buffer is small.
  void RecycleBlob(TOpenBlob* blob);
  TEngineErrorCode BlobOf(std::uint16_t fieldNo, const std::uint8_t* record, TOpenBlob*& blob);

  std::uint32_t LockedRecord = 0;
  bool AutoIncSupplied = false;
  bool RecordChanged = false;
  bool TableLocked = false;
  bool HasCalculated = false;
  bool Calculating = false;
  int WriteDepth = 0;
  std::int32_t NextBlobId = 0;
  std::vector<std::unique_ptr<TOpenBlob>> OpenBlobs;
  //! The last blob closed, kept with its buffer for the next one opened.
  std::unique_ptr<TOpenBlob> SpareBlob;
  std::vector<sql::TExpToken*> CalculatedTrees;  // compiled, per field (null: none)
  std::shared_ptr<TCalculatedColumns> CalculatedColumns;

  [[noreturn]] void Raise(TEngineErrorCode code, const std::string& indexName = {}) const;
  void RequireClosed() const;
  void RequireOpen() const;
  void OpenTable();
  void CheckPassword(const std::string& password, bool encrypted);
  TTableHeaderInfo GetTableHeaderInfo();
  void LoadFieldDescriptors();
  void SelectIndex(std::uint8_t number);
  //! After the index definitions changed: `number` anew, no range, before the first record.
  void ReturnToIndex(std::uint8_t number);

  // Change detection.
  //! Compares the header change counters with the cursor's copies and takes the new ones.
  bool CountersChanged();
  //! Takes the read lock (strict) or compares the counters and re-positions on a change.
  void BeginOperation(bool strict);
  void EndOperation();
  bool StrictDetection() const;
  //! The bookmark and edge flags of the current position.
  void SavePosition(TSavedPosition& saved) const;
  //! After another writer's change: the view again and the saved position.
  void Resynchronise(const TSavedPosition& saved);
  //! Throws TTableChanged when a read during the step found the table changed.
  void CheckRestart();
  //! Runs `step` to completion, restarting it after each re-synchronisation.
  template <typename F>
  auto Run(F&& step) -> decltype(step());

  // Positioning.
  void SetEmpty();
  bool ViewEmpty() const;
  std::uint32_t RecordCountOfView() const;
  void GotoFirstRecord();
  void GotoLastRecord();
  void MoveBy(std::int32_t n);
  void MoveByNatural(std::int32_t n);
  void MoveByIndex(std::int32_t n);
  bool InView(std::uint32_t record) const { return !ViewBitmapActive || ViewBitmap.Test(record); }
  //! Makes the leaf entry `index` of page `pageNumber` (ordinal `ordinal`) current.
  void PositionOn(std::uint32_t pageNumber, std::uint32_t index, std::uint32_t ordinal);
  //! A page of the slot, in use; a change found on the way restarts the running step.
  TPage* FetchAnyPage(std::uint8_t slot, std::uint32_t pageNumber);
  //! A leaf page with entries of the current index, in use.
  TPage* FetchPage(std::uint32_t pageNumber);
  void ReleasePage(TPage* page);
  //! The leftmost / rightmost leaf entry of the index, or false when it is empty.
  bool DescendToEdge(bool first);
  bool FindKeyPosition(const std::uint8_t* key, bool nearest, bool keepEdge);
  //! Leaves a position outside the view for the nearest one inside it (forward first).
  void SkipToView();
  bool GotoNaturalRecord(std::uint32_t record);
  void LoadCurrentRecord(storage::TReadDirection direction);
  void CopyCurrentRecord(std::uint8_t* buffer) const;
  //! The key of `image` in the current index (KeySize bytes); false for the text index.
  bool BuildKeyOf(const std::uint8_t* image, std::uint8_t* key) const;
  TIndexTree& Tree();
  std::uint32_t IndexKeyCount();

  // Ranges and key search (private).
  //! A range bound as stored: built or padded key, or the first / last key of the order.
  void MakeRangeBound(bool keysBuilt, const std::uint8_t* bound, std::uint16_t fields, bool upper,
                      std::uint8_t* key) const;

  storage::TDataDirectory& Directory;
  storage::TDataTable* Table = nullptr;
  std::string TableName;

  bool Exclusive = false;
  bool ReadOnly = false;
  bool InMemory = false;
  bool IsClone = false;
  bool Temporary = false;
  bool QueryResult = false;
  bool SqlSource = false;
  bool ReadOnlyMedia = false;
  bool IsOpen_ = false;

  std::uint16_t FieldCount = 0;
  std::vector<storage::TFieldDescriptor> FieldDescriptors;
  std::vector<std::string> QualifiedNames;
  std::uint32_t RecordSize = 0;
  bool HasAutoInc = false;
  bool HasValidity = false;
  bool HasDefaults = false;

  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;

  std::uint8_t IndexNumber = NaturalOrder;
  std::string IndexName;
  std::uint16_t KeySize = 0;
  std::uint8_t IndexFieldCount = 0;
  bool Descending = false;
  bool Unique = false;
  std::array<bool, MaxIndexFields> FieldDescending{};
  std::array<std::uint16_t, MaxIndexFields> IndexFields{};
  std::unique_ptr<TKeys> Keys;
  std::unique_ptr<TIndexTree> Tree_;

  TLeafCopy LeafPage;
  std::uint32_t Slot = 0;
  std::uint32_t Position = 0;
  std::uint32_t RecordNumber = 0;
  bool AtBOF_ = true;
  bool AtEOF_ = true;
  std::vector<std::uint8_t> CurrentRecord;

  std::int32_t DataCounter = 0;
  std::int32_t IndexCounter = 0;
  std::int32_t BlobCounter = 0;
  std::unique_ptr<TIndexMaintenance> KeptMaintenance;

  TPasswordCallback PasswordCallback;

  //! A read found another writer's change; the running step must start again.
  bool ResyncPending = false;
  //! What the caller asked for; ReadOnly is raised at open for a read-only table.
  bool RequestedReadOnly = false;
  //! The field descriptors were replaced (SetFieldDescriptors), so a clone takes them over.
  bool FieldsReplaced = false;
  TProgressCallback ProgressCallback;
  //! The last move ran out without passing any entry of the view.
  bool MoveFoundNoView = false;
  //! The read lock this operation took (strict mode, or on a miss).
  bool OperationReadLock = false;
  int OperationDepth = 0;
};

template <typename F>
auto TDataCursor::Run(F&& step) -> decltype(step()) {
  RequireOpen();
  if (OperationDepth > 0) {
    ++OperationDepth;
    struct TLeave {
      int& Depth;
      ~TLeave() { --Depth; }
    } leave{OperationDepth};
    return step();
  }
  BeginOperation(StrictDetection());
  struct TEnd {
    TDataCursor& Cursor;
    ~TEnd() {
      try {
        Cursor.EndOperation();
      } catch (...) {
        // Releasing a read lock cannot fail in a way the step's own result should hide.
      }
    }
  } end{*this};
  for (int attempt = 0;; ++attempt) {
    try {
      return step();
    } catch (const TTableChanged&) {
      if (attempt >= storage::ChangeRestartLimit) Raise(KORVEL_LOCKTIMEOUT);
      TSavedPosition saved;
      SavePosition(saved);
      Resynchronise(saved);
    }
  }
}

}  // namespace korvel::index
