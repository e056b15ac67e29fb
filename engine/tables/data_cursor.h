#pragma once
// TDataCursor: one position in one table in one order, either an index (slots 0..32) or the
// natural record order (255, or slot 0 of a table without a primary key).
//
// The cursor is a facade: its operations delegate to collaborators that each own their state,
// TCursorFields (descriptors, record layout, values, rules, calculated fields),
// TCursorNavigation (position, current record image, view, bookmarks), TCursorRanges (range and
// key search), TCursorChanges (record and table locks, write operations, insert, modify and
// delete) and TCursorBlobs (open blobs). The facade keeps what they all share: the table and the
// open flags, the locale, the selected index and the bracket around every operation.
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
#include "engine/tables/cursor_blobs.h"
#include "engine/tables/cursor_changes.h"
#include "engine/tables/cursor_fields.h"
#include "engine/tables/cursor_filters.h"
#include "engine/tables/cursor_navigation.h"
#include "engine/tables/cursor_ranges.h"
#include "engine/tables/cursor_saved_position.h"
#include "engine/tables/cursor_text.h"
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
  void First() { Navigation.First(); }
  void Last() { Navigation.Last(); }
  //! 0 or KORVEL_EOF; `buffer` (RecordSize bytes, may be null) gets the record, zeros at EOF.
  TEngineErrorCode GetNextRecord(std::uint8_t* buffer = nullptr) { return Navigation.GetNextRecord(buffer); }
  //! 0 or KORVEL_BOF.
  TEngineErrorCode GetPriorRecord(std::uint8_t* buffer = nullptr) { return Navigation.GetPriorRecord(buffer); }
  //! 0, KORVEL_BOF, KORVEL_EOF or KORVEL_NOCURRREC. Record locks are not taken here yet.
  TEngineErrorCode GetCurrentRecord(std::uint8_t* buffer = nullptr) { return Navigation.GetCurrentRecord(buffer); }
  //! Reads up to `count` records forward into consecutive RecordSize-byte buffers; `count`
  //! becomes the number read. The result is that of the stopping read.
  TEngineErrorCode GetNextRecords(std::uint32_t& count, std::uint8_t* buffer) {
    return Navigation.GetNextRecords(count, buffer);
  }
  //! Re-synchronises and re-positions on the current record.
  void Refresh() { Navigation.Refresh(); }

  // Record numbers and counts.
  //! 1-based number of the current record in the view; 0 when none.
  std::uint32_t GetRecordNumber() const { return Navigation.GetRecordNumber(); }
  //! True when the cursor is now on record n of the view. The caller then reads the record.
  bool SetRecordNumber(std::uint32_t n) { return Navigation.SetRecordNumber(n); }
  //! The current record's number in the data file, 0 if none.
  std::uint32_t GetPhysicalRecordNumber() const { return Navigation.GetPhysicalRecordNumber(); }
  std::uint32_t GetRecordCount() { return Navigation.GetRecordCount(); }
  //! Live records of the table, from the index file header.
  std::uint32_t GetTotalRecordCount() const;
  //! How many record slots from the current one on the cursor expects to read in a row (1..n).
  std::int32_t CountReadAheadRecords(std::int32_t limit, storage::TReadDirection direction) const {
    return Navigation.CountReadAheadRecords(limit, direction);
  }
  //! Whether a record read that misses the cache would take the table's read lock first.
  bool MissTakesTheReadLock() const;
  //! The table holds LockTable's read lock, or is on read-only media: what is read stays as
  //! read until the lock ends, since no one can write the table meanwhile.
  bool LockOutlastsOperations() const;
  //! The current record was loaded stepping from its neighbour slot.
  bool StepsAlongSlots() const { return Navigation.StepsAlongSlots(); }

  // Bookmarks.
  std::size_t GetBookmarkSize() const { return Navigation.GetBookmarkSize(); }
  //! GetBookmarkSize() bytes: the current key in index order, the record number in natural order.
  void GetBookmark(std::uint8_t* bookmark) const { Navigation.GetBookmark(bookmark); }
  //! True when on exactly that record (always true when nearest is allowed).
  bool GotoBookmark(const std::uint8_t* bookmark, bool nearestAllowed = true, bool synchronised = false) {
    return Navigation.GotoBookmark(bookmark, nearestAllowed, synchronised);
  }
  //! −1, 0 or 1 in the current order.
  int CompareBookmarks(const std::uint8_t* a, const std::uint8_t* b) const {
    return Navigation.CompareBookmarks(a, b);
  }
  //! 0, or KORVEL_RECNOTFOUND when this cursor's view has no entry for other's record.
  TEngineErrorCode GotoCursorRecord(TDataCursor& other) { return Navigation.GotoCursorRecord(other); }

  // Orders.
  //! The index of that name (letter case ignored, the empty name is the primary index);
  //! KORVEL_INVALIDINDEXNAME when there is none.
  void SwitchToIndex(const std::string& name);
  //! 0..32 or 255 (natural order); keeps the current record current and removes any range.
  void SwitchToIndexNumber(std::uint8_t number) { Navigation.SwitchToIndexNumber(number); }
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
  using TBlobOpenMode = index::TBlobOpenMode;
  static constexpr TBlobOpenMode bomReadOnly = index::bomReadOnly;
  static constexpr TBlobOpenMode bomReadWrite = index::bomReadWrite;
  static constexpr std::size_t MaxOpenBlobs = TCursorBlobs::MaxOpenBlobs;

  //! The descriptor of field `fieldNo` (1-based); KORVEL_OUTOFRANGE with the number as field.
  storage::TFieldDescriptor GetFieldDescriptor(std::uint16_t fieldNo) const {
    return Fields.GetFieldDescriptor(fieldNo);
  }
  //! False when no field has that name (letter case ignored).
  bool FindFieldByName(const std::string& name, storage::TFieldDescriptor& field) const {
    return Fields.FindFieldByName(name, field);
  }
  //! Replaces the field descriptors (result cursors); calculated fields get room after RecordSize.
  void SetFieldDescriptors(const std::vector<storage::TFieldDescriptor>& fields) { Fields.SetFieldDescriptors(fields); }
  //! Gives calculated field `fieldNo` its type-checked expression, compiled here once.
  void SetCalculatedExpression(std::uint16_t fieldNo, const sql::TExpToken* checkedTree) {
    Fields.SetCalculatedExpression(fieldNo, checkedTree);
  }
  //! `isNull` and, when `value` is given, the stored bytes (4 for a blob and the auto-increment field).
  void GetField(std::uint16_t fieldNo, const std::uint8_t* record, bool& isNull, std::uint8_t* value) const {
    Fields.GetField(fieldNo, record, isNull, value);
  }
  //! Writes a value in its stored encoding (null `value` = NULL); calculated fields only when asked.
  void PutField(std::uint16_t fieldNo, std::uint8_t* record, const std::uint8_t* value, bool calculated = false) {
    Fields.PutField(fieldNo, record, value, calculated);
  }
  void ClearRecord(std::uint8_t* record) const { Fields.ClearRecord(record); }
  //! Zeros, then the fields' default values.
  void InitRecord(std::uint8_t* record) { Fields.InitRecord(record); }
  //! The current record's values (blobs copied by content) for a new record; at BOF or EOF those
  //! of the first or last record of the view. 0, or KORVEL_NOCURRREC for an empty view.
  TEngineErrorCode CopyRecordForAppend(std::uint8_t* record) { return Fields.CopyRecordForAppend(record); }
  void CalculateFields(std::uint8_t* record) { Fields.CalculateFields(record); }
  //! KORVEL_REQDERR, KORVEL_MINVALERR or KORVEL_MAXVALERR with the field and table names.
  void ValidateRecord(const std::uint8_t* record) { Fields.ValidateRecord(record); }

  //! Adds the record; nothing is stored when it fails.
  void InsertRecord(std::uint8_t* record, bool reposition = true) { Changes.InsertRecord(record, reposition); }
  //! Replaces the current record with `record`; nothing is stored when it fails.
  void ModifyRecord(std::uint8_t* record, bool releaseLock = true, bool reposition = true) {
    Changes.ModifyRecord(record, releaseLock, reposition);
  }
  //! Deletes the current record; `record` is that record as the caller last read it.
  void DeleteRecord(const std::uint8_t* record, bool reposition = true) { Changes.DeleteRecord(record, reposition); }
  //! As GetCurrentRecord; with `lock` the record is readied for an edit under the session's lock
  //! protocol and `record` (as last read) must still be what is stored: KORVEL_KEYORRECDELETED.
  TEngineErrorCode GetCurrentRecord(std::uint8_t* record, bool lock) { return Changes.GetCurrentRecord(record, lock); }
  //! Record lock of record n (0 = the current one); KORVEL_RECLOCKFAILED.
  void LockCurrentRecord(std::uint32_t record = 0) { Changes.LockCurrentRecord(record); }
  void UnlockCurrentRecord(std::uint32_t record = 0) { Changes.UnlockCurrentRecord(record); }
  //! Ends an edit without posting it.
  void CancelRecordLock() { Changes.CancelRecordLock(); }
  std::uint32_t GetLockedRecord() const { return Changes.GetLockedRecord(); }
  //! Keeps the table's read lock across operations until UnlockTable.
  void LockTable() { Changes.LockTable(); }
  void UnlockTable() { Changes.UnlockTable(); }
  //! The caller provides auto-increment values (only for a table with an auto-increment field).
  void SetAutoIncSupplied(bool on) { Changes.SetAutoIncSupplied(on); }
  bool GetAutoIncSupplied() const { return Changes.GetAutoIncSupplied(); }
  //! The table's write lock for a change, re-synchronising the cursor on another writer's change.
  void BeginWriteOperation() { Changes.BeginWriteOperation(); }
  //! Writes the buffers out (unless in a transaction), trims the caches, releases the write lock.
  void EndWriteOperation() { Changes.EndWriteOperation(); }

  // Blobs. A field of an open blob holds its handle, a negative number, in the caller's record.
  //! 0, KORVEL_NOTABLOB, KORVEL_OPENBLOBLIMIT or KORVEL_INVALIDBLOBOFFSET; `size` gets its size.
  TEngineErrorCode OpenBlob(std::uint16_t fieldNo, std::uint8_t* record, TBlobOpenMode mode, std::uint32_t& size) {
    return Blobs.OpenBlob(fieldNo, record, mode, size);
  }
  //! An unmodified blob is released and the field gets its stored reference back.
  TEngineErrorCode CloseBlob(std::uint16_t fieldNo, std::uint8_t* record) { return Blobs.CloseBlob(fieldNo, record); }
  TEngineErrorCode ReadBlob(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t offset,
                            std::uint32_t count, void* destination, std::uint32_t& bytesRead) {
    return Blobs.ReadBlob(fieldNo, record, offset, count, destination, bytesRead);
  }
  TEngineErrorCode WriteBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t offset, std::uint32_t count,
                             const void* source) {
    return Blobs.WriteBlob(fieldNo, record, offset, count, source);
  }
  TEngineErrorCode TruncateBlob(std::uint16_t fieldNo, std::uint8_t* record, std::uint32_t size) {
    return Blobs.TruncateBlob(fieldNo, record, size);
  }
  TEngineErrorCode GetBlobSize(std::uint16_t fieldNo, const std::uint8_t* record, std::uint32_t& size) {
    return Blobs.GetBlobSize(fieldNo, record, size);
  }
  //! Drops every blob buffer, or only those marked for release after the current operation.
  void FreeBlobs(bool all) { Blobs.FreeBlobs(all); }
  std::size_t OpenBlobCount() const { return Blobs.OpenBlobCount(); }

  // What the other cursor operations (record changes, ranges, filters) build on.
  storage::TDataTable* GetTable() const { return Table; }
  storage::TDataDirectory& GetDirectory() const { return Directory; }
  std::uint16_t GetFieldCount() const { return Fields.GetFieldCount(); }
  std::uint32_t GetRecordSize() const { return Fields.GetRecordSize(); }
  const std::vector<storage::TFieldDescriptor>& GetFieldDescriptors() const { return Fields.GetFieldDescriptors(); }
  //! "Table.Field" of each field (none for a query-result cursor).
  const std::vector<std::string>& GetQualifiedFieldNames() const { return Fields.GetQualifiedFieldNames(); }
  //! The image of the current record as last loaded (zeros when there is none).
  const std::uint8_t* GetCurrentRecordImage() const { return Navigation.RecordImage().data(); }
  const TKeys* GetKeys() const { return Keys.get(); }
  bool AtBOF() const { return Navigation.AtBOF(); }
  bool AtEOF() const { return Navigation.AtEOF(); }
  bool GetReadOnly() const { return ReadOnly; }
  bool GetExclusive() const { return Exclusive; }
  //! Takes the table's header change counters as seen: after this cursor's own writes.
  void RefreshCounters();
  //! Recomputes the range ordinals and, when active, the view bitmap.
  void RebuildView() { Navigation.RebuildView(); }

  //! Rewrites the records in the order of the request (a query result table, which the SQL
  //! engine opens exclusively: KORVEL_NEEDEXCLACCESS otherwise); nothing when the table has a
  //! primary or secondary index. The cursor is then before the first record.
  void SortRecords(storage::TSortRequest request);
  //! A sorter that writes this cursor's table (record_sort.h): the same conditions as
  //! SortRecords, but a table with an index raises KORVEL_INVALIDIDXDESC.
  std::unique_ptr<storage::TRecordSorter> NewRecordSorter(storage::TSortRequest request, std::int32_t kept = 0);
  //! Writes the sorter's rows as the table's records; the cursor is then before the first
  //! record. When that fails the table is left empty.
  void FinishRecordSorter(storage::TRecordSorter& sorter);

  // Range (its operations come with key search); no range: all of the index.
  bool RangeActive() const { return Ranges.Active(); }
  const std::array<std::uint8_t, kMaxKeySize>& RangeStart() const { return Ranges.Start(); }
  const std::array<std::uint8_t, kMaxKeySize>& RangeEnd() const { return Ranges.End(); }
  std::uint32_t RangeFirst() const { return Ranges.First(); }
  std::uint32_t RangeLast() const { return Ranges.Last(); }
  // Ranges and key search. A bound or search key is a built key (KeySize bytes) or a record
  // image from which the current index's key is built. Nothing happens in natural order.
  //! Limits the view to the keys from start to end, both inclusive in index order, and keeps
  //! the current record when it lies inside (else the nearer end of the range). A bound with a
  //! field count below the index's (or any bound of a non-unique index; 0 = all fields) covers
  //! every key with those leading fields; a null bound sets no limit at that end.
  void SetRange(bool keysBuilt, const std::uint8_t* start, std::uint16_t startFields, const std::uint8_t* end,
                std::uint16_t endFields) {
    Ranges.SetRange(keysBuilt, start, startFields, end, endFields);
  }
  //! The whole index again, keeping the current record.
  void CancelRange() { Ranges.CancelRange(); }
  //! RangeFirst and RangeLast from the subtree counts, both 0 when no key lies in the range.
  void RecomputeRangeBounds() { Ranges.RecomputeRangeBounds(); }
  //! Positions by key: a partial search (fewer fields, a partial text of `partialLength`
  //! characters for the next field, or a non-unique index) lands on the first key with that
  //! prefix or the next greater one; a full search of a unique index moves only when the key
  //! exists or `nearest` is set. True when the record reached matches; it is copied to
  //! `record` (RecordSize bytes, may be null).
  bool FindKey(bool keyBuilt, const std::uint8_t* key, std::uint8_t* record, std::uint16_t partialLength,
               bool nearest, std::uint16_t fieldCount) {
    return Ranges.FindKey(keyBuilt, key, record, partialLength, nearest, fieldCount);
  }
  //! The key of a record image in the current index (KeySize bytes; zeros for the text index).
  void BuildKey(const std::uint8_t* image, std::uint8_t* key) const { Ranges.BuildKey(image, key); }
  //! Bytes of a key made of the first `fields` index fields and `partialLength` characters of
  //! the next one.
  std::size_t PartialKeyLength(std::uint16_t fields, std::uint16_t partialLength) const {
    return Ranges.PartialKeyLength(fields, partialLength);
  }

  // Text search: the table's word rules and its text index (slot 32).
  //! The table's stop words, space and include characters: those stored with the text index,
  //! else the defaults. KORVEL_INDEXCORRUPT naming "Sys Text" when the stored ones are damaged.
  const TTextSettings& GetTextSettings() { return Text.GetTextSettings(); }
  //! The words of a text by the table's rules; `allowWildcard` keeps `*` (search texts).
  void SplitWords(std::string_view text, bool allowWildcard, bool counting, TTextWords& words) {
    Text.SplitWords(text, allowWildcard, counting, words);
  }
  //! Whether `text` holds every word of `search` (TEXTSEARCH of one record's value).
  bool TextSearch(std::string_view search, std::string_view text) { return Text.TextSearch(search, text); }
  //! How often the words of `search` occur in `text` (TEXTOCCURS).
  std::int32_t TextOccurs(std::string_view search, std::string_view text) { return Text.TextOccurs(search, text); }
  //! Whether field `fieldNo` (1-based) is a field of the text index.
  bool IsTextIndexed(std::uint16_t fieldNo) const { return Text.IsTextIndexed(fieldNo); }
  //! TEXTSEARCH answered from the text index, reading no record: `result` gets one bit per record
  //! slot of the data file and holds the records whose field `fieldNo` has every word of `search`
  //! that is no stop word (a word ending in `*`: some word with that prefix). Returns false when
  //! the search has no such word; then every record passes, as TextSearch says, and `result` is
  //! empty. Deleted records are never set. KORVEL_SEARCHCOLREQD when the field is not text-indexed.
  bool TextSearchRecords(std::string_view search, std::uint16_t fieldNo, storage::TRecordsBitmap& result) {
    return Text.TextSearchRecords(search, fieldNo, result);
  }
  //! The text keys of record images as this cursor reads them (memos of its open blobs, else
  //! of the blob file), for builds of the text index.
  TTextKeySource& TextKeys() { return Text.KeyBuilder(); }

  // Filters. A filter is added inactive; the view holds the records that pass every active
  // one (and lie in the range). Handles name one filter; AllFilters names all of them.
  //! A boolean expression over the cursor's fields. KORVEL_INVALIDFILTER with the parser's or
  //! checker's message for a text that does not parse, is not boolean, names an unknown field
  //! or nests too deeply; KORVEL_INTERNALLIMIT beside 64 filters. The view is untouched.
  TFilterHandle AddFilter(const std::string& text, const TFilterOptions& options = {}) {
    return Filters.AddFilter(text, options);
  }
  //! A compiled boolean tree over the cursor's fields; with `ownsTree` the filter frees it
  //! (also when it is refused).
  TFilterHandle AddFilter(sql::TExpToken* compiled, bool ownsTree, const TFilterOptions& options = {}) {
    return Filters.AddFilter(compiled, ownsTree, options);
  }
  //! A record filter of the component layer, called with `dataset`.
  TFilterHandle AddFilter(TRecordFilterCallback callback, void* dataset, const TFilterOptions& options = {}) {
    return Filters.AddFilter(std::move(callback), dataset, options);
  }
  //! KORVEL_NOSUCHFILTER for a handle this cursor did not give. The cursor keeps its record
  //! when it is still in the view, else moves to the nearest one.
  void DropFilter(TFilterHandle handle = AllFilters) { Filters.DropFilter(handle); }
  void ActivateFilter(TFilterHandle handle = AllFilters) { Filters.ActivateFilter(handle); }
  void DeactivateFilter(TFilterHandle handle = AllFilters) { Filters.DeactivateFilter(handle); }
  //! Replaces the compiled tree of an active expression filter (null: nothing); it is analysed
  //! without estimates or cost rules. KORVEL_NOSUCHFILTER unless the filter is an active
  //! expression filter of this cursor.
  void SetFilterExpression(TFilterHandle handle, sql::TExpToken* compiled) {
    Filters.SetFilterExpression(handle, compiled);
  }
  std::size_t GetFilterCount() const { return Filters.FilterCount(); }
  bool IsFilterActive(TFilterHandle handle) const { return Filters.IsActive(handle); }
  //! 0 evaluated per record, 1 partly, 2 wholly answered by indexes.
  std::uint8_t GetFilterOptimizeLevel(TFilterHandle handle) const { return Filters.OptimizeLevel(handle); }
  //! The filter's conditions, with the index that answers each and whether the last build did.
  std::vector<TFilterCondition> ExplainFilter(TFilterHandle handle) const { return Filters.Explain(handle); }
  //! The rating (0, 1, 2) this cursor's filter analysis gives a compiled tree, annotated on its
  //! nodes, without adding a filter: how the SQL engine decides where a condition goes.
  std::uint8_t RateFilterExpression(sql::TExpToken& compiled, bool useEstimates, bool costBased) {
    return Filters.Rate(compiled, useEstimates, costBased);
  }
  //! The view after a change made around the cursor's own operations (an SQL statement's):
  //! record `record` as it now is (its stored image), or gone.
  void UpdateViewForRecord(std::uint32_t record, const std::uint8_t* image) {
    Navigation.UpdateViewForRecord(record, image);
  }
  void RemoveRecordFromView(std::uint32_t record) { Navigation.RemoveRecordFromView(record); }
  //! Records the filters have read to evaluate conditions since the cursor opened.
  std::uint64_t GetFilterRecordReads() const { return Filters.RecordsRead(); }

private:
  // The collaborators reach the shared state below, and one another, through the facade.
  friend class TCursorBlobs;
  friend class TCursorChanges;
  friend class TCursorFields;
  friend class TCursorFilters;
  friend class TFilterOptimizer;
  friend class TCursorNavigation;
  friend class TCursorRanges;
  friend class TCursorText;

  using TSavedPosition = TCursorSavedPosition;
  class TOperation;
  class TTableChanged {};

  const storage::TFieldDescriptor& FieldOf(std::uint16_t fieldNo) const { return Fields.FieldOf(fieldNo); }
  std::uint32_t LocaleId() const { return std::uint32_t(SortId) << 16 | LanguageId; }

  [[noreturn]] void Raise(TEngineErrorCode code, const std::string& indexName = {}) const;
  void RequireClosed() const;
  void RequireOpen() const;
  void OpenTable();
  void CheckPassword(const std::string& password, bool encrypted);
  TTableHeaderInfo GetTableHeaderInfo();
  void SelectIndex(std::uint8_t number);
  //! After the index definitions changed: `number` anew, no range, before the first record.
  void ReturnToIndex(std::uint8_t number);

  // Change detection.
  //! Compares the header change counters with the cursor's copies and takes the new ones.
  inline bool CountersChanged();
  //! Takes the read lock (strict) or compares the counters and re-positions on a change.
  inline void BeginOperation(bool strict);
  inline void EndOperation();
  inline bool StrictDetection() const;
  void SavePosition(TSavedPosition& saved) const { Navigation.SavePosition(saved); }
  void Resynchronise(const TSavedPosition& saved) { Navigation.Resynchronise(saved); }
  //! Throws TTableChanged when a read during the step found the table changed.
  inline void CheckRestart();
  //! Runs `step` to completion, restarting it after each re-synchronisation.
  template <typename F>
  auto Run(F&& step) -> decltype(step());

  // Positioning, for the collaborators.
  void SetEmpty() { Navigation.SetEmpty(); }
  bool ViewEmpty() const { return Navigation.ViewEmpty(); }
  void GotoFirstRecord() { Navigation.GotoFirstRecord(); }
  void GotoLastRecord() { Navigation.GotoLastRecord(); }
  bool FindKeyPosition(const std::uint8_t* key, bool nearest, bool keepEdge) {
    return Navigation.FindKeyPosition(key, nearest, keepEdge);
  }
  bool GotoNaturalRecord(std::uint32_t record) { return Navigation.GotoNaturalRecord(record); }
  void LoadCurrentRecord(storage::TReadDirection direction) { Navigation.LoadCurrentRecord(direction); }
  void CopyCurrentRecord(std::uint8_t* buffer) const { Navigation.CopyCurrentRecord(buffer); }
  //! The key of `image` in the current index (KeySize bytes); false for the text index.
  bool BuildKeyOf(const std::uint8_t* image, std::uint8_t* key) const;
  TIndexTree& Tree();
  std::uint32_t IndexKeyCount();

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

  std::int32_t DataCounter = 0;
  std::int32_t IndexCounter = 0;
  std::int32_t BlobCounter = 0;

  TPasswordCallback PasswordCallback;

  //! A read found another writer's change; the running step must start again.
  bool ResyncPending = false;
  //! What the caller asked for; ReadOnly is raised at open for a read-only table.
  bool RequestedReadOnly = false;
  TProgressCallback ProgressCallback;
  //! The read lock this operation took (strict mode, or on a miss).
  bool OperationReadLock = false;
  int OperationDepth = 0;

  TCursorFields Fields{*this};
  TCursorBlobs Blobs{*this};
  TCursorRanges Ranges{*this};
  TCursorChanges Changes{*this};
  TCursorNavigation Navigation{*this};
  TCursorText Text{*this};

  TCursorFilters Filters{*this};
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
