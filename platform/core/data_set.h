#pragma once
// The dataset base: states, a ring of record buffers around the cursor, bookmarks, events,
// the browse-mode check, resynchronisation and data events to data sources. A derived
// dataset supplies the cursor through the protected virtual interface below; record buffers
// are opaque bytes that it allocates, fills and frees.
//
// The ring: Buffers(0 .. RecordBufferCount()-1) hold consecutive records of the current view;
// ActiveRecord() is the current one. Its size (BufferCount) is the largest BufferCount of the
// data links attached through data sources (1 without any), plus one spare buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/core/component.h"
#include "platform/core/database_error.h"
#include "platform/core/field.h"
#include "platform/core/field_defs.h"
#include "platform/core/set.h"
#include "platform/core/stream.h"
#include "platform/core/variant.h"

namespace korvel::platform {

class TDataSource;
class TDataLink;

enum TDataSetState : std::uint8_t {
  dsInactive,      // closed
  dsBrowse,        // open, no edit in progress
  dsEdit,          // the active record is being changed
  dsInsert,        // a new record is being made
  dsSetKey,        // a search or range key is being edited
  dsCalcFields,    // calculated fields of CalcBuffer() are being computed
  dsFilter,        // a filter or search looks at FilterBuffer()
  dsNewValue,      // fields read the value being posted
  dsOldValue,      // fields read the value before the edit
  dsCurValue,      // fields read the value stored now
  dsBlockRead,     // records are read in blocks; controls are not told of each move
  dsInternalCalc,  // internal calculated fields are being computed
  dsOpening        // between BeforeOpen and the end of opening
};

enum TDataEvent : std::uint8_t {
  deFieldChange,       // Field changed its value
  deRecordChange,      // the active record changed (Field: null for the whole record)
  deDataSetChange,     // the buffers were re-read: show everything again
  deDataSetScroll,     // the active record moved (Distance: how far the records shifted)
  deLayoutChange,      // fields were added, removed or changed their display properties
  deUpdateRecord,      // controls write their pending edits into the fields now
  deUpdateState,       // State changed
  deCheckBrowseMode,   // the dataset is about to leave the current record or edit
  dePropertyChange,    // a setting of the dataset changed (field definitions may be stale)
  deFieldListChange,   // the field list changed
  deFocusControl,      // the control of Field should take the focus
  deDisabledStateChange
};

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
//! Stored in each record buffer by the derived dataset: 0 current, 1 before first, 2 after
//! last, 3 inserted.
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum class TResyncModeFlag { rmExact, rmCenter };
using TResyncMode = TSet<TResyncModeFlag>;
inline constexpr auto rmExact = TResyncModeFlag::rmExact;
inline constexpr auto rmCenter = TResyncModeFlag::rmCenter;

enum class TFilterOption { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TSet<TFilterOption>;
inline constexpr auto foCaseInsensitive = TFilterOption::foCaseInsensitive;
inline constexpr auto foNoPartialCompare = TFilterOption::foNoPartialCompare;

enum class TLocateOption { loCaseInsensitive, loPartialKey };
using TLocateOptions = TSet<TLocateOption>;
inline constexpr auto loCaseInsensitive = TLocateOption::loCaseInsensitive;
inline constexpr auto loPartialKey = TLocateOption::loPartialKey;

//! What an error event decides: raise the error, abort silently, or try again.
enum TDataAction : std::uint8_t { daFail, daAbort, daRetry };

using TRecordBuffer = std::byte*;
//! A bookmark: the derived dataset's BookmarkSize bytes; empty = none.
using TBookmark = std::vector<std::byte>;

struct TDataEventInfo {
  TField* Field = nullptr;  // deFieldChange, deRecordChange, deFocusControl
  int Distance = 0;         // deDataSetScroll
};

using TDataSetNotifyEvent = std::function<void(TDataSet& dataSet)>;
using TFilterRecordEvent = std::function<void(TDataSet& dataSet, bool& accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet& dataSet, EDatabaseError& error, TDataAction& action)>;

class TDataSet : public TComponent {
public:
  explicit TDataSet(TComponent* owner = nullptr);
  //! REQUIRES: the dataset is closed (Free() and owners close it; a derived class that is
  //! destroyed directly calls Close() in its own destructor).
  ~TDataSet() override;

  // --- Opening and state -------------------------------------------------------------
  bool Active() const { return State_ != dsInactive && State_ != dsOpening; }
  //! Opens or closes; while loading only remembered and applied in Loaded.
  void SetActive(bool active);
  //! BeforeOpen, open the cursor, read the first records, AfterOpen, AfterScroll.
  //! On failure the dataset stays inactive.
  void Open() { SetActive(true); }
  //! BeforeClose, cancel an edit, close the cursor, AfterClose.
  void Close() { SetActive(false); }
  TDataSetState State() const { return State_; }
  //! True after a field of the record being edited or inserted changed.
  bool Modified() const { return Modified_; }
  //! True at the first record after First, or after a move before it.
  bool Bof() const { return Bof_; }
  //! True after a move past the last record, or when empty.
  bool Eof() const { return Eof_; }
  //! No record to show (and none being inserted).
  bool IsEmpty() const { return RecordCount_ == 0 && State_ != dsInsert; }
  bool CanModify() const { return GetCanModify(); }
  //! REQUIRES: Active(), else EDatabaseError "Cannot perform this operation on a closed dataset".
  void CheckActive() const;
  //! REQUIRES: !Active(), else EDatabaseError "Cannot perform this operation on an open dataset".
  void CheckInactive() const;

  // --- Navigation (each first runs the browse-mode check) ------------------------------
  void First();
  void Last();
  //! MoveBy(1), or the next record of a block while block reading.
  void Next();
  void Prior() { MoveBy(-1); }
  //! Moves up to distance records; returns how many it moved (negative backwards).
  int MoveBy(int distance);
  //! 1-based position of the active record, or -1 when the dataset cannot tell.
  int RecNo() const { return GetRecNo(); }
  //! Moves to the record at that position.
  virtual void SetRecNo(int recNo);
  //! Records in the current view, or -1 when the dataset cannot tell.
  int RecordCount() const;
  //! Re-reads the records around the current one from the source.
  void Refresh();

  // --- Changes ------------------------------------------------------------------------
  //! A new record at the end.
  void Append();
  //! A new record before the active one.
  void Insert();
  //! Starts editing the active record; on an empty dataset, inserts instead.
  void Edit();
  //! Stores the record being edited or inserted; on failure the state and edits are kept.
  virtual void Post();
  //! Drops the edit or the new record.
  virtual void Cancel();
  //! Deletes the active record (cancels a record being inserted).
  void Delete();
  //! Append, set the fields from values (in field order; null keeps the default), post.
  void AppendRecord(const std::vector<TVariant>& values);
  //! Insert, set the fields, post.
  void InsertRecord(const std::vector<TVariant>& values);
  //! Sets fields 0 .. values.size()-1 from values. REQUIRES: edit or insert state.
  void SetFields(const std::vector<TVariant>& values);
  //! The browse-mode check: requires an open dataset; a record being edited or inserted is
  //! posted when modified and cancelled otherwise; key editing is ended by posting the key.
  void CheckBrowseMode();
  //! Makes the controls write their pending edits (deUpdateRecord). REQUIRES: a state that
  //! takes values ("Dataset not in edit or insert mode").
  void UpdateRecord();

  // --- Bookmarks ----------------------------------------------------------------------
  //! The active record's bookmark; empty when there is none (empty dataset, new record).
  TBookmark GetBookmark() const;
  //! Moves to the bookmarked record. An empty bookmark does nothing.
  void GotoBookmark(const TBookmark& bookmark);
  void FreeBookmark(TBookmark& bookmark) const { bookmark.clear(); }
  //! Both empty 0; only a empty 1; only b empty -1; else the order of the records.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b) const;
  //! True when the bookmarked record still exists.
  virtual bool BookmarkValid(const TBookmark& bookmark);
  bool BookmarkAvailable() const;

  // --- Searching ----------------------------------------------------------------------
  //! Moves to the first record whose keyFields (";"-separated) equal values; false (and no
  //! move) when there is none. The base reads every record through GetRecord.
  virtual bool Locate(const std::string& keyFields, const std::vector<TVariant>& values,
                      TLocateOptions options = {});
  //! The resultFields of the first record whose keyFields equal keyValues, without moving;
  //! empty when there is none.
  virtual std::vector<TVariant> Lookup(const std::string& keyFields,
                                       const std::vector<TVariant>& keyValues,
                                       const std::string& resultFields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  //! Moves to the next (or prior; from the start or end with restart) record that the
  //! filters accept, as if Filtered were on. The base applies OnFilterRecord only.
  virtual bool FindRecord(bool restart, bool goForward);
  //! The result of the last Find...
  bool Found() const { return Found_; }

  // --- Filters: stored here; the derived dataset applies them (see RecordFilterAccepts) ---
  const std::string& Filter() const { return Filter_; }
  virtual void SetFilterText(const std::string& text);
  bool Filtered() const { return Filtered_; }
  virtual void SetFiltered(bool filtered);
  TFilterOptions FilterOptions() const { return FilterOptions_; }
  virtual void SetFilterOptions(TFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return OnFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // --- Block reading ------------------------------------------------------------------
  //! Records fetched per block; 0 when not block reading.
  int BlockReadSize() const { return BlockReadSize_; }
  //! n > 0 enters dsBlockRead (REQUIRES Active()); n <= 0 ends it.
  virtual void SetBlockReadSize(int n);

  // --- Controls -----------------------------------------------------------------------
  //! Stops data events to data sources until the matching EnableControls (nests).
  void DisableControls();
  //! Ends one DisableControls; the last sends the state change and one deDataSetChange.
  void EnableControls();
  bool ControlsDisabled() const { return DisableCount_ > 0; }

  // --- Fields -------------------------------------------------------------------------
  TFields& Fields() { return Fields_; }
  const TFields& Fields() const { return Fields_; }
  int FieldCount() const { return Fields_.Count(); }
  TField* FindField(const std::string& name) const { return Fields_.FindField(name); }
  //! Else EDatabaseError "<dataset>: Field '<name>' not found".
  TField& FieldByName(const std::string& name) const { return Fields_.FieldByName(name); }
  //! The fields of a ";"-separated list; an unknown name raises as FieldByName.
  std::vector<TField*> GetFieldList(const std::string& names) const;
  //! Adds a persistent field of that type (fields.h: MakeField). REQUIRES: inactive.
  TField& AddField(TFieldType type, const std::string& name, int size = 0, TFieldKind kind = fkData);
  //! Adds a persistent field of class T. REQUIRES: inactive.
  template <class T>
  T& AddField(const std::string& name, int size = 0, TFieldKind kind = fkData) {
    auto field = std::make_unique<T>();
    field->SetFieldName(name);
    if (size) field->SetSize(size);
    field->SetFieldKind(kind);
    return static_cast<T&>(Fields_.Add(std::move(field)));
  }
  TFieldDefs& FieldDefs() { return FieldDefs_; }
  //! Re-reads the field definitions from the source (InternalInitFieldDefs).
  virtual void InitFieldDefs();
  //! Re-reads index definitions, for datasets that have them. The base has none.
  virtual void UpdateIndexDefs() {}
  //! True while the fields were made from the definitions at open (no persistent fields).
  bool DefaultFields() const { return DefaultFields_; }
  bool AutoCalcFields() const { return AutoCalcFields_; }
  void SetAutoCalcFields(bool on) { AutoCalcFields_ = on; }

  //! A stream over a blob field of the record of the current state. The base raises.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  //! Reads a whole blob of the record of the current state into buffer (grown when too
  //! small, never shrunk); returns its size. The base reads CreateBlobStream.
  virtual std::int64_t GetBlobFieldData(TField& field, TBytes& buffer);
  //! Converts a memo's stored bytes to UTF-8 text and back (the base copies them).
  virtual std::string BlobBytesToText(const TField& field, std::string bytes) const;
  virtual std::string TextToBlobBytes(const TField& field, std::string text) const;

  //! True when one of source's datasets' data links leads back to this dataset through
  //! data sources (a master link to it would be circular).
  bool IsLinkedTo(const TDataSource* source) const;
  //! The data source this dataset takes its master record or parameters from, if any.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  //! Sends a data event: updates the dataset's own view (modified flag, calculated fields),
  //! then, unless controls are disabled, every attached data source and its links.
  virtual void DataEvent(TDataEvent event, const TDataEventInfo& info = {});

  // --- Events -------------------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  //! A new record was made (insert or append); fields may be given defaults here.
  TDataSetNotifyEvent OnNewRecord;
  //! Calculated fields of the record in CalcBuffer() are to be set.
  TDataSetNotifyEvent OnCalcFields;
  //! Post, edit or delete failed with a database error: daFail raises it (the default),
  //! daAbort aborts silently, daRetry tries again.
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

  void Loaded() override;

protected:
  // === The derived dataset's interface ==================================================
  // Record buffers.
  //! A new record buffer (zeroed), big enough for a record, the calculated fields
  //! (CalcFieldsSize()) and the bookmark and flag.
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  //! Frees a buffer from AllocRecordBuffer and sets it to null.
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  //! Reads the next, prior or current record into buffer (with its bookmark and flag
  //! bfCurrent, and its calculated fields: call GetCalcFields) and moves the cursor there.
  //! grBOF/grEOF when there is none; grError on failure (doCheck: raise instead).
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  //! The record size the dataset works with (information only).
  virtual int GetRecordSize() const { return 0; }
  //! Fills buffer with the record the cursor is on; false when there is none.
  virtual bool GetCurrentRecord(TRecordBuffer buffer);

  // Cursor.
  //! Opens the cursor, positioned before the first record: sets the field definitions
  //! (InitFieldDefs), creates default fields when there are none (CreateFields), binds them
  //! (BindFields(true)) and sets BookmarkSize.
  virtual void InternalOpen() = 0;
  //! Closes the cursor: unbinds fields (BindFields(false)), destroys default fields.
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  //! Wraps opening (InternalOpen and the base's buffer work); components add handle creation.
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  //! Positions before the first / after the last record.
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  //! Fills FieldDefs() from the source.
  virtual void InternalInitFieldDefs() = 0;
  //! Re-reads the source (Refresh).
  virtual void InternalRefresh() {}
  //! An exception no caller can take (a filter handler's): the application's handler.
  virtual void InternalHandleException();

  // Positions and counts.
  virtual int GetRecordCount() const { return -1; }
  virtual int GetRecNo() const { return -1; }
  virtual bool GetCanModify() const { return true; }
  //! False when records have no stable position numbers (RecNo only approximate).
  virtual bool IsSequenced() const { return true; }

  // Bookmarks: stored in each buffer by the derived dataset.
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  //! Copies the buffer's bookmark (BookmarkSize bytes) into data.
  virtual void GetBookmarkData(TRecordBuffer buffer, std::span<std::byte> data) const = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, std::span<const std::byte> data) = 0;
  //! Positions the cursor on the bookmarked record.
  virtual void InternalGotoBookmark(std::span<const std::byte> bookmark) = 0;
  //! Positions the cursor on the buffer's record (its bookmark).
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;

  // Records and changes.
  //! Gives a new record its empty or default values.
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  //! InternalInitRecord, ClearCalcFields and flag bfInserted.
  virtual void InitRecord(TRecordBuffer buffer);
  //! Empties the calculated-fields area of buffer.
  virtual void ClearCalcFields(TRecordBuffer buffer) { (void)buffer; }
  //! Prepares the active record for editing (a lock, a copy for old values).
  virtual void InternalEdit() {}
  //! The new record in the active buffer was made (before OnNewRecord).
  virtual void InternalInsert() {}
  //! Stores the active record: changed (dsEdit) or new (dsInsert), and leaves the cursor on
  //! it. The base raises "Cannot modify a read-only dataset".
  virtual void InternalPost();
  //! Stores buffer as a new record (AppendRecord/InsertRecord); the base calls InternalPost.
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append);
  //! Deletes the record the cursor is on and leaves the cursor near it.
  virtual void InternalDelete();
  //! Drops what InternalEdit prepared.
  virtual void InternalCancel() {}
  //! Called for a new record; the base fires OnNewRecord.
  virtual void DoOnNewRecord();

  // Field data. The buffer used depends on the state (RecordBufferForState).
  //! Reads field's native value (field.DataSize() bytes) into data; data empty: presence
  //! only. False when null or when the state has no record.
  virtual bool GetFieldData(TField& field, std::span<std::byte> data) = 0;
  //! Stores field's native value (null for null) in the record of the state. The base has
  //! already checked (CheckFieldWritable) and validated; it reports deFieldChange after.
  virtual void SetFieldData(TField& field, const std::byte* data) = 0;
  //! Refuses a value for field in the current state: EDatabaseError "Dataset not in edit or
  //! insert mode", or "Field %s cannot be modified." for a read-only field (allowed while
  //! editing a key or filtering) and for calculated fields outside the calculation.
  virtual void CheckFieldWritable(const TField& field) const;
  //! The record buffer fields read in the current state: the active buffer (browse when
  //! not empty, edit, insert, new value, block read), CalcBuffer() (calc fields, internal
  //! calc), FilterBuffer() (filter); null otherwise (the derived dataset adds key, old value).
  virtual TRecordBuffer RecordBufferForState() const;
  //! A field's value in another state (old, new, current value).
  virtual TVariant GetStateFieldValue(TDataSetState state, TField& field);
  virtual void SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value);
  //! True when field is a field of the current order.
  virtual bool GetIsIndexField(const TField& field) const { (void)field; return false; }
  //! Computes lookup fields and runs OnCalcFields for the record in CalcBuffer().
  virtual void CalculateFields(TRecordBuffer buffer);
  //! The next record of a block (the base moves by one).
  virtual void BlockReadNext();
  //! Fills the ring after / before its records as far as it has room; returns the count read.
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  //! The fields of the master (master) and of this dataset (detail) that a master link
  //! pairs; the base has none.
  virtual void GetDetailLinkFields(std::vector<TField*>& master, std::vector<TField*>& detail) {
    master.clear();
    detail.clear();
  }

  // === Helpers for derived datasets ====================================================
  TRecordBuffer ActiveBuffer() const;
  TRecordBuffer CalcBuffer() const { return CalcBuffer_; }
  //! A buffer of the dataset's own, for work that must not disturb the ring.
  TRecordBuffer TempBuffer() const { return TempBuffer_; }
  TRecordBuffer FilterBuffer() const { return FilterBuffer_; }
  int BufferCount() const { return BufferCount_; }
  //! Records held in the ring.
  int RecordBufferCount() const { return RecordCount_; }
  int ActiveRecord() const { return ActiveRecord_; }
  //! REQUIRES: 0 <= index <= BufferCount() (the last is the spare).
  TRecordBuffer Buffers(int index) const { return Buffers_[static_cast<std::size_t>(index)]; }
  int BookmarkSize() const { return BookmarkSize_; }
  void SetBookmarkSize(int size) { BookmarkSize_ = size; }
  //! Bytes of the calculated-fields area (a presence byte and the value of each calculated
  //! or lookup field, at the field's Offset()); known after BindFields.
  int CalcFieldsSize() const { return CalcFieldsSize_; }

  //! Changes the state and tells the controls (deUpdateState).
  void SetState(TDataSetState state);
  //! The buffer fields read in the dsFilter / dsCalcFields state; returns the old one.
  TRecordBuffer SetFilterBuffer(TRecordBuffer buffer) { std::swap(buffer, FilterBuffer_); return buffer; }
  TRecordBuffer SetCalcBuffer(TRecordBuffer buffer) { std::swap(buffer, CalcBuffer_); return buffer; }
  //! Frees every record buffer and allocates as many again (the buffer size changed); the
  //! ring is empty afterwards: Resync (after UpdateCursorPos, to keep the current record) or
  //! First next. On failure the buffers are gone.
  void RecreateBuffers();
  //! Switches state silently for a moment; returns the state to give RestoreState.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  void SetModified(bool modified) { Modified_ = modified; }
  //! What Found() answers, for a derived FindRecord.
  void SetFound(bool found) { Found_ = found; }
  //! Stores OnFilterRecord without moving, for a derived setter that first applies the handler.
  void StoreOnFilterRecord(TFilterRecordEvent handler) { OnFilterRecord_ = std::move(handler); }

  //! Default fields from FieldDefs (one per definition).
  void CreateFields();
  //! Frees the fields made by CreateFields (persistent fields stay).
  void DestroyFields();
  //! binding: gives data fields their FieldNo from FieldDefs (a persistent field without a
  //! definition raises "Field '%s' not found"; a different type "Type mismatch for field
  //! '%s', expecting: %s actual: %s") and calculated fields their offsets; false unbinds.
  void BindFields(bool binding);

  //! The cursor no longer matches the buffer it was on (it moved for other work).
  void CursorPosChanged() { CurrentRecord_ = -1; }
  //! Puts the cursor back on the active record.
  void UpdateCursorPos();
  //! Re-reads the ring around the cursor: rmExact raises "Record not found" when the cursor's
  //! record is gone (otherwise a neighbour is taken); rmCenter puts it mid-ring, else it keeps
  //! its place in the ring. Ends with deDataSetChange.
  void Resync(TResyncMode mode);
  //! Empties the ring.
  void ClearBuffers();
  //! Computes the calculated fields of buffer (in the dsCalcFields state): ClearCalcFields,
  //! then CalculateFields. Nothing when there are no calculated or lookup fields.
  void GetCalcFields(TRecordBuffer buffer);
  //! OnFilterRecord's verdict on buffer (in the dsFilter state); an exception in the handler
  //! goes to InternalHandleException and the verdict stays as it was. True without a handler.
  bool RecordFilterAccepts(TRecordBuffer buffer);
  //! Reads a calculated field's slot from a calculated-fields area (presence byte + value).
  static bool ReadCalcSlot(const std::byte* area, const TField& field, std::span<std::byte> data);
  static void WriteCalcSlot(std::byte* area, const TField& field, const std::byte* data);

  //! Runs op; a database error goes to errorEvent, whose action decides (see OnPostError).
  void CheckOperation(const std::function<void()>& op, const TDataSetErrorEvent& errorEvent);

  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }

  void Notification(TComponent* component, TOperation operation) override;
  void BeforeDestruction() override;

private:
  friend class TField;
  friend class TFields;
  friend class TDataSource;
  friend class TDataLink;

  void Fire(const TDataSetNotifyEvent& event) { if (event) event(*this); }
  void DoOpen();
  void DoClose();
  void BeginInsertAppend();
  void EndInsertAppend();
  void FinishPost(bool added);
  void CheckRequiredFields();
  void CheckCanModify() const;
  void FreeFieldBuffers();
  void SetCurrentRecord(int index);
  void ActivateBuffers();
  bool GetNextRecord();
  bool GetPriorRecord();
  void MoveBuffer(int from, int to);
  void AllocateBuffers(int count);
  void FreeBuffers();
  void SetBufferCount(int count);
  void UpdateBufferCount();
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void SetActiveRecord(int index);
  //! Reads records through GetRecord from the start until match says yes; the cursor is left
  //! on the match; the record is in TempBuffer() (read in the dsFilter state).
  bool ScanForRecord(const std::function<bool()>& match);
  bool FieldsMatch(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                   TLocateOptions options) const;

  TDataSetState State_ = dsInactive;
  TDataSetState DisableState_ = dsInactive;
  TDataEvent EnableEvent_ = deDataSetChange;
  int DisableCount_ = 0;
  int TempDepth_ = 0;
  bool Modified_ = false;
  bool Bof_ = true;
  bool Eof_ = true;
  bool Found_ = false;
  bool StreamedActive_ = false;
  bool DefaultFields_ = false;
  bool AutoCalcFields_ = true;
  bool Filtered_ = false;
  std::string Filter_;
  TFilterOptions FilterOptions_;
  TFilterRecordEvent OnFilterRecord_;
  int BlockReadSize_ = 0;

  TFields Fields_;
  TFieldDefs FieldDefs_;
  std::vector<TDataSource*> DataSources_;

  // The ring of record buffers.
  std::vector<TRecordBuffer> Buffers_;
  int BufferCount_ = 0;
  int RecordCount_ = 0;
  int ActiveRecord_ = 0;
  int CurrentRecord_ = -1;
  TRecordBuffer CalcBuffer_ = nullptr;
  TRecordBuffer TempBuffer_ = nullptr;
  TRecordBuffer FilterBuffer_ = nullptr;
  int BookmarkSize_ = 0;
  int CalcFieldsSize_ = 0;
  bool HasCalcFields_ = false;
};

}  // namespace korvel::platform
