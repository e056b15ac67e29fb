/*
 * Runs a dataset as a window on a cursor that derived classes supply. Buffers_ is a ring of
 * BufferCount_ rows and one spare; RecordCount_ rows hold records, ActiveRecord_ is the user's
 * row, and CurrentRecord_ is the row the cursor stands on, or -1. Work on the active record calls
 * UpdateCursorPos first, and after changes or searches Resync reads the ring again around the
 * cursor. State_ decides which buffer the fields use and whether they take values. DataEvent
 * passes changes to the data sources, except while controls are disabled or a temporary state is
 * set.
 */
#include "platform/core/data_set.h"

#include <algorithm>
#include <cstring>

#include "platform/core/data_link.h"
#include "platform/core/data_source.h"
#include "platform/core/exception_handler.h"
#include "platform/core/fields.h"
#include "platform/core/text_utils.h"

namespace korvel::platform {
namespace {

// The gate for both UpdateRecord and CheckFieldWritable: in a state not listed here, such as
// dsBrowse, they raise.
bool TakesValues(TDataSetState state) {
  switch (state) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter:
    case dsNewValue: case dsInternalCalc:
      return true;
    default:
      return false;
  }
}

bool IsTextType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

// Field classes that can stand for a definition of another type.
bool CompatibleTypes(TFieldType fieldType, TFieldType defType) {
  if (fieldType == defType) return true;
  if (IsTextType(fieldType) && IsTextType(defType)) return true;
  // Whole and real numbers are separate families, so BindFields refuses an ftInteger field on an
  // ftFloat definition.
  auto integer = [](TFieldType t) { return t == ftInteger || t == ftAutoInc; };
  auto real = [](TFieldType t) { return t == ftFloat || t == ftCurrency; };
  return (integer(fieldType) && integer(defType)) || (real(fieldType) && real(defType));
}

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), Fields_(this), FieldDefs_(this) {}

TDataSet::~TDataSet() {
  // Only the base is left: data sources forget the dataset; buffers of a dataset still open
  // here cannot be given back to a derived class that is gone (see the contract).
  for (TDataSource* source : std::vector<TDataSource*>(DataSources_)) source->SetDataSet(nullptr);
}

// Marking comes first, so that the close below fires no close events. A failing close is handed to
// the exception handler and destruction goes on. The sources are walked through a copy because
// they can leave DataSources_ while being detached.
void TDataSet::BeforeDestruction() {
  Destroying();
  try {
    SetActive(false);
  } catch (...) {
    InternalHandleException();
  }
  for (TDataSource* source : std::vector<TDataSource*>(DataSources_)) source->SetDataSet(nullptr);
  TComponent::BeforeDestruction();
}

void TDataSet::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // A lookup field must not keep a pointer to a dataset that is going; with null, CalculateFields
  // passes the field over.
  if (operation == opRemove)
    for (int i = 0; i < Fields_.Count(); ++i)
      if (Fields_[i].LookupDataSet_ == component) Fields_[i].LookupDataSet_ = nullptr;
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (StreamedActive_) {
    // Cleared before the open, so an open that throws is not tried again by a later Loaded.
    StreamedActive_ = false;
    SetActive(true);
  }
}

// --- Opening and closing ---------------------------------------------------------------

void TDataSet::CheckActive() const {
  if (!Active()) RaiseDatabaseError("Cannot perform this operation on a closed dataset", {}, Name());
}

void TDataSet::CheckInactive() const {
  if (Active() || State_ == dsOpening)
    RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, Name());
}

void TDataSet::SetActive(bool active) {
  if (IsLoading()) {
    StreamedActive_ = active;
    return;
  }
  // A call made while OpenCursor is running finds dsOpening and does nothing, so opens cannot
  // nest.
  if (State_ == dsOpening || active == Active()) return;
  if (active) DoOpen(); else DoClose();
}

void TDataSet::DoOpen() {
  DoBeforeOpen();
  // Set directly instead of through SetState, so no event goes out for it. Links hear of the open
  // from SetState(dsBrowse), when the ring is already filled.
  State_ = dsOpening;
  try {
    OpenCursor(false);
  } catch (...) {
    // State and ring are reset before the cursor is closed, so the dataset ends inactive with no
    // buffers even if that close fails too.
    State_ = dsInactive;
    FreeBuffers();
    // The open's own error is the one to report; a failure while undoing it is not.
    try {
      if (IsCursorOpen()) CloseCursor();
    } catch (...) {
    }
    throw;
  }
  State_ = dsInactive;
  SetState(dsBrowse);
  DoAfterOpen();
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  // Recorded before InternalOpen can create fields. Fields that existed already make it false, and
  // DestroyFields then leaves them in place.
  DefaultFields_ = Fields_.Count() == 0;
  InternalOpen();
  // The ring must satisfy the largest link: links that want 1, 8 and 5 records give 8 rows.
  int count = 1;
  for (TDataSource* source : DataSources_)
    for (TDataLink* link : source->Links_) count = std::max(count, link->BufferCount_);
  AllocateBuffers(count);
  ClearBuffers();
  GetNextRecords();
  // Set after the reads, since storing the first record clears both flags. Eof_ stays false even
  // when the whole table fits in the ring; it turns true when a move finds nothing further.
  Bof_ = true;
  Eof_ = RecordCount_ == 0;
}

void TDataSet::DoClose() {
  bool events = !IsDestroying();
  if (events) DoBeforeClose();
  // A pending edit is dropped, not posted, and this happens while the cursor is still open.
  if (State_ == dsEdit || State_ == dsInsert) InternalCancel();
  BlockReadSize_ = 0;
  // Links go inactive while cursor and buffers still exist, so controls stop reading before the
  // records disappear.
  SetState(dsInactive);
  try {
    CloseCursor();
  } catch (...) {
    FreeBuffers();
    throw;
  }
  FreeBuffers();
  if (events) DoAfterClose();
}

void TDataSet::CloseCursor() { InternalClose(); }

void TDataSet::AllocateBuffers(int count) {
  FreeBuffers();
  try {
    TempBuffer_ = AllocRecordBuffer();
    // One buffer more than count: with the ring full, the next record needs a place to be read
    // into, and a read that finds nothing must not spoil a row in use.
    for (int i = 0; i <= count; ++i) Buffers_.push_back(AllocRecordBuffer());
  } catch (...) {
    FreeBuffers();
    throw;
  }
  // Assigned last because FreeBuffers above sets it to 0.
  BufferCount_ = count;
}

void TDataSet::RecreateBuffers() {
  int count = BufferCount_;
  AllocateBuffers(count);
  ClearBuffers();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& buffer : Buffers_)
    if (buffer) FreeRecordBuffer(buffer);
  Buffers_.clear();
  if (TempBuffer_) FreeRecordBuffer(TempBuffer_);
  TempBuffer_ = nullptr;
  // These two only point at buffers that belong to others, so they are cleared and not freed.
  CalcBuffer_ = FilterBuffer_ = nullptr;
  BufferCount_ = RecordCount_ = ActiveRecord_ = 0;
  CurrentRecord_ = -1;
  Bof_ = Eof_ = true;
}

// --- States and events -------------------------------------------------------------------

void TDataSet::SetState(TDataSetState state) {
  if (State_ == state) return;
  State_ = state;
  // Each new state starts unmodified, which lets CheckBrowseMode cancel an edit in which nothing
  // was changed.
  Modified_ = false;
  DataEvent(deUpdateState);
}

// Switches the state without an event, and while TempDepth_ is above 0 DataEvent reaches no data
// source. So records can be read for filters or calculations without controls reacting. Every call
// needs its RestoreState, on the exception path too, or the sources stay cut off.
TDataSetState TDataSet::SetTempState(TDataSetState state) {
  TDataSetState old = State_;
  State_ = state;
  ++TempDepth_;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) {
  State_ = state;
  if (TempDepth_ > 0) --TempDepth_;
}

void TDataSet::DataEvent(TDataEvent event, const TDataEventInfo& info) {
  switch (event) {
    case deFieldChange:
      // Calculated and lookup fields neither mark the record as modified nor start a
      // recalculation, so writing them from GetCalcFields cannot come round to here again.
      if (info.Field && (info.Field->FieldKind() == fkData || info.Field->FieldKind() == fkInternalCalc)) {
        Modified_ = true;
        if (HasCalcFields_ && AutoCalcFields_ && (State_ == dsEdit || State_ == dsInsert))
          GetCalcFields(ActiveBuffer());
      }
      break;
    case dePropertyChange:
      FieldDefs_.SetUpdated(false);
      break;
    default:
      break;
  }
  if (DisableCount_ == 0 && TempDepth_ == 0) {
    for (TDataSource* source : std::vector<TDataSource*>(DataSources_)) {
      // A source may have been removed by the handler of an earlier one; the copy still lists it,
      // so the live list is asked.
      if (std::find(DataSources_.begin(), DataSources_.end(), source) == DataSources_.end()) continue;
      if (event == deFocusControl) {
        if (source->FocusControl(info.Field)) break;
      } else {
        source->DataEvent(event, info);
      }
    }
  } else if (DisableCount_ > 0 &&
             ((event == deUpdateState && State_ == dsInactive) || event == deLayoutChange)) {
    // Controls that slept through a close or a layout change need more than a data refresh, so the
    // event saved for EnableControls is raised to deLayoutChange.
    EnableEvent_ = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  if (DisableCount_++ == 0) {
    DisableState_ = State_;
    EnableEvent_ = deDataSetChange;
  }
}

void TDataSet::EnableControls() {
  // Calls nest: after two DisableControls only the second EnableControls sends anything, and a
  // surplus call is ignored.
  if (DisableCount_ == 0 || --DisableCount_ > 0) return;
  if (State_ != DisableState_) DataEvent(deUpdateState);
  // Sent only if the dataset was open both when the controls were disabled and now. If it was
  // opened or closed in between, the state event above already tells the links.
  if (DisableState_ != dsInactive && State_ != dsInactive) DataEvent(EnableEvent_);
}

// Runs op until it succeeds or the handler gives up. Without a handler, or with daFail, the error
// goes on to the caller; daAbort calls Abort; any other action runs op again. So op must bear
// repetition, which is why callers put UpdateCursorPos inside it. Exceptions other than
// EDatabaseError pass straight through.
void TDataSet::CheckOperation(const std::function<void()>& op, const TDataSetErrorEvent& errorEvent) {
  while (true) {
    try {
      op();
      return;
    } catch (EDatabaseError& error) {
      if (!errorEvent) throw;
      TDataAction action = daFail;
      errorEvent(*this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
    }
  }
}

void TDataSet::InternalHandleException() { HandleException(); }

// --- The ring of buffers -------------------------------------------------------------------

TRecordBuffer TDataSet::ActiveBuffer() const {
  // On an open but empty dataset this is Buffers_[0], not null, so callers that need a real record
  // must look at RecordCount_ as well.
  return Buffers_.empty() ? nullptr : Buffers_[static_cast<std::size_t>(ActiveRecord_)];
}

void TDataSet::ClearBuffers() {
  RecordCount_ = 0;
  ActiveRecord_ = 0;
  CurrentRecord_ = -1;
  Bof_ = Eof_ = true;
}

void TDataSet::ActivateBuffers() {
  RecordCount_ = 1;
  ActiveRecord_ = 0;
  CurrentRecord_ = 0;
  Bof_ = Eof_ = false;
}

// Rotates the buffer handles; no record data is copied. Moving 0 to 3 in a b c d gives b c d a,
// and a cursor on row 2 (c) is then on row 1. ActiveRecord_ is not adjusted: callers do that where
// the active record must stay the same.
void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  auto begin = Buffers_.begin();
  if (from < to)
    std::rotate(begin + from, begin + from + 1, begin + to + 1);
  else
    std::rotate(begin + to, begin + from, begin + from + 1);
  // The cursor stays on its record, wherever that record's buffer went.
  if (CurrentRecord_ == from) CurrentRecord_ = to;
  else if (from < to && CurrentRecord_ > from && CurrentRecord_ <= to) --CurrentRecord_;
  else if (from > to && CurrentRecord_ >= to && CurrentRecord_ < from) ++CurrentRecord_;
}

void TDataSet::SetCurrentRecord(int index) {
  if (CurrentRecord_ == index) return;
  TRecordBuffer buffer = Buffers_[static_cast<std::size_t>(index)];
  // A row without a stored record of its own still needs a cursor position. Append marks its row
  // bfEOF and Insert into an empty dataset marks it bfBOF, which lead to the ends; otherwise
  // Insert gives its bfInserted row the bookmark of the record it stands before.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  // Assigned after the move, so a positioning that throws does not leave the ring claiming the
  // cursor is there.
  CurrentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (RecordCount_ > 0) SetCurrentRecord(ActiveRecord_);
}

bool TDataSet::GetNextRecord() {
  // The cursor may be on any row, so it is first put on the last one; only then is gmNext the
  // record that follows the ring.
  if (RecordCount_ > 0) SetCurrentRecord(RecordCount_ - 1);
  TGetResult result;
  try {
    result = GetRecord(Buffers_[static_cast<std::size_t>(RecordCount_)], gmNext, true);
  } catch (...) {
    CursorPosChanged();
    throw;
  }
  if (result != grOK) {
    CursorPosChanged();
    return false;
  }
  // In a full ring of three holding a b c, record d was read into the spare at index 3.
  // MoveBuffer(0, 3) makes the rows b c d, and the buffer of a becomes the spare. ActiveRecord_
  // keeps its number and so names a later record, which MoveBy allows for.
  if (RecordCount_ == 0) ActivateBuffers();
  else if (RecordCount_ < BufferCount_) ++RecordCount_;
  else MoveBuffer(0, RecordCount_);
  CurrentRecord_ = RecordCount_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (RecordCount_ > 0) SetCurrentRecord(0);
  TGetResult result;
  try {
    result = GetRecord(Buffers_[static_cast<std::size_t>(BufferCount_)], gmPrior, true);
  } catch (...) {
    CursorPosChanged();
    throw;
  }
  if (result != grOK) {
    CursorPosChanged();
    return false;
  }
  // The record was read into the buffer at the end of the ring and becomes row 0, pushing the
  // others down. While there is room ActiveRecord_ is raised so that it stays on its record; in a
  // full ring the last row drops into the spare and ActiveRecord_ names an earlier record.
  MoveBuffer(BufferCount_, 0);
  if (RecordCount_ == 0) {
    ActivateBuffers();
  } else if (RecordCount_ < BufferCount_) {
    ++RecordCount_;
    ++ActiveRecord_;
  }
  CurrentRecord_ = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int count = 0;
  while (RecordCount_ < BufferCount_ && GetNextRecord()) ++count;
  return count;
}

int TDataSet::GetPriorRecords() {
  int count = 0;
  while (RecordCount_ < BufferCount_ && GetPriorRecord()) ++count;
  return count;
}

// Rebuilds the ring around the record where the cursor stands, so callers position the cursor
// first. With rmExact that record must exist, else an error is raised. Otherwise the next record
// and then the prior one may take its place, as after a delete. If none can be read the ring is
// left empty.
void TDataSet::Resync(TResyncMode mode) {
  TRecordBuffer spare = Buffers_[static_cast<std::size_t>(RecordCount_)];
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) RaiseDatabaseError("Record not found", {}, Name());
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange);
    return;
  }
  // The number of rows wanted above the record: with 9 buffers rmCenter gives 4, otherwise the
  // record keeps its old row number.
  int before = mode.Contains(rmCenter) ? (BufferCount_ - 1) / 2 : ActiveRecord_;
  MoveBuffer(RecordCount_, 0);
  ActivateBuffers();
  try {
    while (before > 0 && GetPriorRecord()) --before;
    // The rows below are filled next. If the data ends early, the second pass upwards uses the
    // rows still free, so near the end the record sits lower than asked.
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange);
    throw;
  }
  DataEvent(deDataSetChange);
}

void TDataSet::SetBufferCount(int count) {
  count = std::max(count, 1);
  if (count == BufferCount_ || Buffers_.empty()) return;
  if (count > BufferCount_) {
    while (static_cast<int>(Buffers_.size()) < count + 1) Buffers_.push_back(AllocRecordBuffer());
    BufferCount_ = count;
    // In other states, such as dsEdit, the ring grows but is not filled, because reading more rows
    // would take the cursor off the record being changed.
    if (State_ == dsBrowse || State_ == dsBlockRead) {
      GetNextRecords();
      GetPriorRecords();
    }
  } else {
    // Keep the active record: drop records before it first, then after it.
    int drop = std::max(0, ActiveRecord_ - (count - 1));
    // Going from 10 rows to 5 with row 7 active, drop is 3: the first three buffers go to the end,
    // ActiveRecord_ becomes 4 and RecordCount_ at most 5. The buffers beyond the sixth are then
    // freed.
    for (int i = 0; i < drop; ++i) MoveBuffer(0, BufferCount_);
    ActiveRecord_ -= drop;
    RecordCount_ = std::min(RecordCount_ - drop, count);
    while (static_cast<int>(Buffers_.size()) > count + 1) {
      FreeRecordBuffer(Buffers_.back());
      Buffers_.pop_back();
    }
    BufferCount_ = count;
    CursorPosChanged();
  }
  DataEvent(deDataSetChange);
}

void TDataSet::UpdateBufferCount() {
  if (!Active()) return;
  int count = 1;
  for (TDataSource* source : DataSources_)
    for (TDataLink* link : source->Links_) count = std::max(count, link->BufferCount_);
  SetBufferCount(count);
}

void TDataSet::SetActiveRecord(int index) {
  // Row 0 is accepted even in an empty ring, and other rows outside the ring are ignored. The
  // cursor stays where it is until UpdateCursorPos is called.
  if (index >= 0 && index < std::max(RecordCount_, 1)) ActiveRecord_ = index;
}

void TDataSet::AddDataSource(TDataSource* source) {
  DataSources_.push_back(source);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  DataSources_.erase(std::remove(DataSources_.begin(), DataSources_.end(), source), DataSources_.end());
  if (!IsDestroying()) UpdateBufferCount();
}

// --- Navigation ------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  // The ring must be empty before the cursor moves: with rows left in it, GetNextRecord would put
  // the cursor back on the last of them and read on from there.
  ClearBuffers();
  try {
    InternalFirst();
    GetNextRecords();
  } catch (...) {
    Bof_ = true;
    DataEvent(deDataSetChange);
    throw;
  }
  // Set after the reads, as ActivateBuffers clears it when the first record arrives.
  Bof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    // Each record read goes in at the top and raises ActiveRecord_, so with three buffers it ends
    // at row 2, the last record of the data.
    GetPriorRecords();
  } catch (...) {
    Eof_ = true;
    DataEvent(deDataSetChange);
    throw;
  }
  Eof_ = true;
  DataEvent(deDataSetChange);
  DoAfterScroll();
}

void TDataSet::Next() {
  if (BlockReadSize_ > 0) BlockReadNext();
  else MoveBy(1);
}

void TDataSet::BlockReadNext() { MoveBy(1); }

// Returns the number of records really passed, negative when going back, and less than asked when
// an end is met. Inside the ring only ActiveRecord_ changes; the cursor is read when the move
// leaves the ring.
int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  DoBeforeScroll();
  if ((distance > 0 && !Eof_) || (distance < 0 && !Bof_)) {
    // Only a read that finds nothing sets a flag again. So Eof_ is false on reaching the last
    // record and becomes true on the next attempt to go further.
    Bof_ = Eof_ = false;
    int oldCount = RecordCount_;
    int shift = 0;
    auto notify = [&] {
      // A changed row count means that rows were added, so links are told to reload. Otherwise
      // shift says how far the records moved within the ring.
      if (RecordCount_ != oldCount) DataEvent(deDataSetChange);
      else DataEvent(deDataSetScroll, {nullptr, shift});
    };
    try {
      while (distance > 0) {
        if (ActiveRecord_ < RecordCount_ - 1) {
          ++ActiveRecord_;
        } else {
          // Taken before the read, since only a full ring moves its rows up when a record is
          // added. Two steps past the bottom of a full ring give a shift of -2.
          bool full = RecordCount_ >= BufferCount_;
          if (!GetNextRecord()) { Eof_ = true; break; }
          if (full) --shift;
          ActiveRecord_ = RecordCount_ - 1;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (ActiveRecord_ > 0) {
          --ActiveRecord_;
        } else {
          if (!GetPriorRecord()) { Bof_ = true; break; }
          ++shift;
          ActiveRecord_ = 0;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      notify();
      throw;
    }
    notify();
    DoAfterScroll();
  }
  return moved;
}

void TDataSet::SetRecNo(int recNo) {
  int current = GetRecNo();
  // A move relative to the present number: from record 4 to record 10 is MoveBy(6). Nothing
  // happens when the current number is not above 0.
  if (current > 0 && recNo > 0 && recNo != current) MoveBy(recNo - current);
}

int TDataSet::RecordCount() const {
  CheckActive();
  return GetRecordCount();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh);
  UpdateCursorPos();
  try {
    InternalRefresh();
  } catch (...) {
    // A refresh that failed part way may have moved the cursor, so the ring is read again before
    // the error goes on.
    Resync({});
    throw;
  }
  Resync({});
  Fire(AfterRefresh);
}

// --- Changes -----------------------------------------------------------------------------

void TDataSet::CheckCanModify() const {
  if (!CanModify()) RaiseDatabaseError("Cannot modify a read-only dataset", {}, Name());
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Values given in OnNewRecord do not count as the user's changes: a new record left untouched
  // after that is cancelled by CheckBrowseMode, not stored.
  Modified_ = false;
  DataEvent(deDataSetChange);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // The bookmark is taken now because ActiveBuffer() is the new record's buffer after the move.
  TBookmark oldCurrent = GetBookmark();
  // The spare buffer becomes the new row: with a b c and b active, the ring becomes a, new, b, c.
  // In a full ring the last record falls out into the spare.
  MoveBuffer(RecordCount_, ActiveRecord_);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  // The new record stands before the old current one: positioning on its buffer goes there.
  if (RecordCount_ == 0) SetBookmarkFlag(buffer, bfBOF);
  else if (!oldCurrent.empty()) SetBookmarkData(buffer, oldCurrent);
  if (RecordCount_ < BufferCount_) ++RecordCount_;
  Bof_ = Eof_ = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = Buffers_[0];
  InitRecord(buffer);
  // The flag tells SetCurrentRecord to go to the end of the data, so GetPriorRecords fills the
  // rows above the new one with the last records.
  SetBookmarkFlag(buffer, bfEOF);
  RecordCount_ = 1;
  Bof_ = Eof_ = false;
  GetPriorRecords();
  // Reading those rows moved the cursor back, so it is sent to the end again before
  // InternalInsert.
  InternalLast();
  CursorPosChanged();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

void TDataSet::Edit() {
  if (State_ == dsEdit || State_ == dsInsert) return;
  CheckActive();
  // With no record to edit, an edit starts a new one.
  if (RecordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  // The state changes after InternalEdit has succeeded, so a refused edit leaves the dataset
  // browsing.
  SetState(dsEdit);
  DataEvent(deRecordChange);
  DoAfterEdit();
}

void TDataSet::UpdateRecord() {
  CheckActive();
  if (!TakesValues(State_)) RaiseDatabaseError("Dataset not in edit or insert mode", {}, Name());
  DataEvent(deUpdateRecord);
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < Fields_.Count(); ++i) {
    TField& field = Fields_[i];
    // An auto-increment value is given by the source when the record is stored.
    if (field.Required() && !field.ReadOnly() && field.FieldKind() == fkData &&
        field.DataType() != ftAutoInc && field.IsNull()) {
      // The focus goes to the empty field before the error is raised, so the user is already where
      // the value is missing.
      field.FocusControl();
      RaiseDatabaseError("Field '%s' must have a value", field.DisplayName(), Name());
    }
  }
}

void TDataSet::FreeFieldBuffers() {
  for (int i = 0; i < Fields_.Count(); ++i) Fields_[i].ResetBuffers();
}

void TDataSet::FinishPost(bool added) {
  (void)added;
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The ring is read around the place where the store left the cursor, so rows above and below fit
  // the record as it is stored now.
  Resync({});
  DoAfterPost();
}

void TDataSet::Post() {
  // Lets the links write what is still pending in their controls before anything is checked. It
  // also raises in states that take no values.
  UpdateRecord();
  if (State_ != dsEdit && State_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  DoBeforePost();
  CheckOperation(
      [this] {
        // The checks and the positioning belong to the repeated part: a handler of OnPostError may
        // have filled in a field or moved the cursor before asking for another try.
        CheckRequiredFields();
        UpdateCursorPos();
        InternalPost();
      },
      OnPostError);
  FinishPost(false);
}

void TDataSet::InternalPost() { RaiseDatabaseError("Cannot modify a read-only dataset", {}, Name()); }

void TDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  (void)buffer;
  (void)append;
  InternalPost();
}

void TDataSet::InternalDelete() { RaiseDatabaseError("Cannot modify a read-only dataset", {}, Name()); }

void TDataSet::Cancel() {
  if (State_ != dsEdit && State_ != dsInsert) return;
  DataEvent(deCheckBrowseMode);
  DoBeforeCancel();
  // Remembered here because SetState below ends dsInsert, and the closing scroll event must match
  // the opening one.
  bool scrolls = State_ == dsInsert;
  if (scrolls) DoBeforeScroll();
  // For an inserted row this goes to the record it was placed before, or to an end of the data, so
  // Resync returns there and reads the stored values over the abandoned ones.
  UpdateCursorPos();
  if (State_ == dsEdit) InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  DoAfterCancel();
  if (scrolls) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  // A record that is still being inserted is not stored yet, so deleting it means cancelling the
  // insert.
  if (State_ == dsInsert || State_ == dsSetKey) {
    Cancel();
    return;
  }
  if (RecordCount_ == 0) RaiseDatabaseError("Cannot perform this operation on an empty dataset", {}, Name());
  CheckCanModify();
  DataEvent(deCheckBrowseMode);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation(
      [this] {
        UpdateCursorPos();
        InternalDelete();
      },
      OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The deleted record can no longer be read, so the next one becomes current, or the prior one
  // when the last was deleted.
  Resync({});
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::SetFields(const std::vector<TVariant>& values) {
  if (State_ != dsEdit && State_ != dsInsert) RaiseDatabaseError("Dataset not in edit or insert mode", {}, Name());
  if (static_cast<int>(values.size()) > Fields_.Count())
    RaiseDatabaseError("Too many values for the fields of the dataset", {}, Name());
  // Values go to the fields by position and a null leaves its field as it is: 1, null, 3 sets the
  // first and third fields. A shorter list leaves the remaining fields alone.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!values[i].IsNull()) Fields_[static_cast<int>(i)].SetAsVariant(values[i]);
}

void TDataSet::AppendRecord(const std::vector<TVariant>& values) {
  Append();
  try {
    SetFields(values);
  } catch (...) {
    Cancel();
    throw;
  }
  // From here the steps are those of Post, except that the record is stored by InternalAddRecord,
  // with true for append.
  UpdateRecord();
  DataEvent(deCheckBrowseMode);
  DoBeforePost();
  CheckOperation(
      [this] {
        CheckRequiredFields();
        UpdateCursorPos();
        InternalAddRecord(ActiveBuffer(), true);
      },
      OnPostError);
  FinishPost(true);
}

void TDataSet::InsertRecord(const std::vector<TVariant>& values) {
  Insert();
  try {
    SetFields(values);
  } catch (...) {
    // A value that is refused gives up the new row, so the caller does not find the dataset still
    // inserting.
    Cancel();
    throw;
  }
  UpdateRecord();
  DataEvent(deCheckBrowseMode);
  DoBeforePost();
  CheckOperation(
      [this] {
        CheckRequiredFields();
        UpdateCursorPos();
        InternalAddRecord(ActiveBuffer(), false);
      },
      OnPostError);
  FinishPost(true);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode);
  switch (State_) {
    case dsEdit:
    case dsInsert:
      // Controls may hold text not yet written to a field. Writing it first can set Modified_, and
      // that decides between posting and cancelling.
      UpdateRecord();
      if (Modified_) Post();
      else Cancel();
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

bool TDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  (void)buffer;
  return false;
}

// --- Bookmarks ------------------------------------------------------------------------------

bool TDataSet::BookmarkAvailable() const {
  // A row still being inserted is not marked bfCurrent, so it has no bookmark and GetBookmark
  // returns an empty one.
  return (State_ == dsBrowse || State_ == dsEdit || State_ == dsInsert) && RecordCount_ > 0 &&
         GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  TBookmark bookmark;
  if (!BookmarkAvailable() || BookmarkSize_ <= 0) return bookmark;
  bookmark.resize(static_cast<std::size_t>(BookmarkSize_));
  GetBookmarkData(ActiveBuffer(), bookmark);
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  // With rmExact a bookmark whose record cannot be read raises an error and does not land on a
  // neighbour.
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  if (a.empty() && b.empty()) return 0;
  // An empty bookmark sorts after a filled one, and two empty ones are equal. The rest are ordered
  // by content, which promises nothing about the order of the records.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool TDataSet::BookmarkValid(const TBookmark& bookmark) {
  (void)bookmark;
  return false;
}

// --- Searching ------------------------------------------------------------------------------

bool TDataSet::ScanForRecord(const std::function<bool()>& match) {
  // Searches record by record from the start, reading into TempBuffer_ so that the rows of the
  // ring stay as they are. In dsFilter with FilterBuffer_ set to that buffer, match() sees the
  // scanned record through the ordinary fields. On success the cursor is left on the match, where
  // Locate then calls Resync.
  CursorPosChanged();
  InternalFirst();
  TDataSetState old = SetTempState(dsFilter);
  TRecordBuffer oldFilter = FilterBuffer_;
  FilterBuffer_ = TempBuffer_;
  bool found = false;
  try {
    while (GetRecord(TempBuffer_, gmNext, true) == grOK)
      if (match()) {
        found = true;
        break;
      }
  } catch (...) {
    FilterBuffer_ = oldFilter;
    RestoreState(old);
    throw;
  }
  FilterBuffer_ = oldFilter;
  RestoreState(old);
  return found;
}

bool TDataSet::FieldsMatch(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                           TLocateOptions options) const {
  bool caseInsensitive = options.Contains(loCaseInsensitive);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    const TVariant& wanted = values[i];
    if (wanted.IsNull() || field.IsNull()) {
      // Null matches null and nothing else.
      if (wanted.IsNull() != field.IsNull()) return false;
      continue;
    }
    TVariant have = field.AsVariant();
    switch (have.Kind()) {
      case TVariantKind::String: {
        std::string text = have.AsString(), key = wanted.AsString();
        // Just the last key field may match by its beginning: with loPartialKey "Sm" finds "Smith"
        // there, while earlier text fields must match whole.
        bool partial = options.Contains(loPartialKey) && i + 1 == fields.size();
        if (partial ? !StartsWithText(text, key, caseInsensitive)
                    : !(caseInsensitive ? SameText(text, key) : text == key))
          return false;
        break;
      }
      case TVariantKind::Boolean:
        if (have.AsBoolean() != wanted.AsBoolean()) return false;
        break;
      case TVariantKind::Integer:
        // A fractional key is compared as a float, so 2.5 does not find the integer 2.
        if (wanted.Kind() == TVariantKind::Float ? have.AsFloat() != wanted.AsFloat()
                                                 : have.AsInteger() != wanted.AsInteger())
          return false;
        break;
      case TVariantKind::Float:
        if (have.AsFloat() != wanted.AsFloat()) return false;
        break;
      case TVariantKind::DateTime:
        if (have.AsDateTime() != wanted.AsDateTime()) return false;
        break;
      default:
        if (have.AsBytes() != wanted.AsBytes()) return false;
        break;
    }
  }
  return true;
}

bool TDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& values,
                      TLocateOptions options) {
  CheckBrowseMode();
  auto fields = GetFieldList(keyFields);
  if (fields.size() != values.size())
    RaiseDatabaseError("Locate needs one value for each of the fields %s", keyFields, Name());
  DoBeforeScroll();
  bool found = ScanForRecord([&] { return FieldsMatch(fields, values, options); });
  // Without a match the ring keeps its rows and no after-scroll event follows, though the
  // before-scroll event has been fired.
  if (found) {
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return found;
}

std::vector<TVariant> TDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                       const std::string& resultFields) {
  CheckBrowseMode();
  auto keys = GetFieldList(keyFields);
  auto results = GetFieldList(resultFields);
  if (keys.size() != keyValues.size())
    RaiseDatabaseError("Locate needs one value for each of the fields %s", keyFields, Name());
  std::vector<TVariant> values;
  // The match is read in the filter state; the values are taken before the state ends.
  ScanForRecord([&] {
    if (!FieldsMatch(keys, keyValues, {})) return false;
    for (TField* field : results) values.push_back(field->AsVariant());
    return true;
  });
  // Empty when no record matched, which CalculateFields takes as a null lookup value. The ring and
  // the user's row do not change.
  return values;
}

bool TDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  Found_ = false;
  // Without restart the search goes on from the active record, so that record itself is not found
  // again.
  UpdateCursorPos();
  CursorPosChanged();
  if (restart) {
    if (goForward) InternalFirst(); else InternalLast();
  }
  // The handler is asked here only when Filtered_ is off; this lets a find use a filter that is
  // not hiding records.
  bool applyHandler = !Filtered_ && OnFilterRecord_;
  while (GetRecord(TempBuffer_, goForward ? gmNext : gmPrior, true) == grOK)
    if (!applyHandler || RecordFilterAccepts(TempBuffer_)) {
      Found_ = true;
      break;
    }
  if (Found_) {
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return Found_;
}

// --- Filters and block reading -----------------------------------------------------------

void TDataSet::SetFilterText(const std::string& text) {
  // A pending edit is posted or cancelled under the old filter, before the new one can hide its
  // record.
  if (Active()) CheckBrowseMode();
  Filter_ = text;
  if (Active() && Filtered_) First();
}

void TDataSet::SetFilterOptions(TFilterOptions options) {
  if (Active()) CheckBrowseMode();
  FilterOptions_ = options;
  if (Active() && Filtered_) First();
}

void TDataSet::SetFiltered(bool filtered) {
  if (Active()) CheckBrowseMode();
  Filtered_ = filtered;
  // Turning filtering on or off can change which records are seen, so the ring is read again
  // either way. The other setters do this only while Filtered_ is on.
  if (Active()) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) CheckBrowseMode();
  OnFilterRecord_ = std::move(handler);
  if (Active() && Filtered_) First();
}

bool TDataSet::RecordFilterAccepts(TRecordBuffer buffer) {
  if (!OnFilterRecord_) return true;
  bool accept = true;
  TDataSetState old = SetTempState(dsFilter);
  // The old buffer is kept because this can run inside a scan that has set FilterBuffer_ itself.
  TRecordBuffer oldFilter = FilterBuffer_;
  FilterBuffer_ = buffer;
  try {
    OnFilterRecord_(*this, accept);
  } catch (...) {
    // A handler that throws does not stop the read: accept keeps the value it had, which is true
    // unless the handler had already changed it.
    InternalHandleException();
  }
  FilterBuffer_ = oldFilter;
  RestoreState(old);
  return accept;
}

void TDataSet::SetBlockReadSize(int n) {
  if (n > 0) {
    CheckActive();
    // Block reading starts from dsBrowse; in another state the size is stored but the state does
    // not change.
    if (State_ == dsBrowse) SetState(dsBlockRead);
    BlockReadSize_ = n;
  } else {
    BlockReadSize_ = 0;
    if (State_ == dsBlockRead) {
      SetState(dsBrowse);
      // The ring still shows where the block began; read it again around the cursor.
      CursorPosChanged();
      Resync({});
    }
  }
}

// --- Fields -----------------------------------------------------------------------------

std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  std::vector<TField*> fields;
  for (const auto& name : SplitNames(names)) fields.push_back(&FieldByName(name));
  return fields;
}

TField& TDataSet::AddField(TFieldType type, const std::string& name, int size, TFieldKind kind) {
  CheckInactive();
  auto field = MakeField(type, size);
  field->SetFieldName(name);
  field->SetFieldKind(kind);
  return Fields_.Add(std::move(field));
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) InternalInitFieldDefs();
  else OpenCursor(true);
  FieldDefs_.SetUpdated(true);
}

void TDataSet::CreateFields() {
  for (int i = 0; i < FieldDefs_.Count(); ++i) {
    const TFieldDef& def = FieldDefs_.Items(i);
    if (def.Attributes().Contains(TFieldAttribute::faHiddenCol)) continue;
    auto field = MakeField(def.DataType(), def.Size());
    field->SetFieldName(def.Name());
    field->SetRequired(def.Required());
    if (def.Attributes().Contains(TFieldAttribute::faReadonly)) field->SetReadOnly(true);
    if (def.InternalCalcField()) field->SetFieldKind(fkInternalCalc);
    Fields_.Add(std::move(field));
  }
  // Marks the fields as made from the definitions, so that DestroyFields removes them again.
  DefaultFields_ = true;
}

void TDataSet::DestroyFields() {
  if (DefaultFields_) Fields_.Clear();
  DefaultFields_ = false;
}

void TDataSet::BindFields(bool binding) {
  CalcFieldsSize_ = 0;
  HasCalcFields_ = false;
  for (int i = 0; i < Fields_.Count(); ++i) {
    TField& field = Fields_[i];
    if (field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup) {
      field.FieldNo_ = 0;
      // Calculated and lookup values are packed one after another, each with a leading flag byte.
      // Data sizes 4 and 11 get offsets 0 and 5 and a total of 17.
      field.Offset_ = CalcFieldsSize_;
      CalcFieldsSize_ += field.DataSize() + 1;
      HasCalcFields_ = true;
      if (binding && field.FieldKind() == fkLookup &&
          (!field.LookupDataSet() || field.KeyFields().empty() || field.LookupKeyFields().empty() ||
           field.LookupResultField().empty()))
        RaiseDatabaseError("Lookup information for field '%s' is incomplete", field.DisplayName(), Name());
      continue;
    }
    if (!binding) {
      field.FieldNo_ = 0;
      continue;
    }
    // Fields are tied to definitions by name, so their order in Fields_ may differ from the order
    // of the columns.
    TFieldDef* def = FieldDefs_.FindDef(field.FieldName());
    if (!def) RaiseDatabaseError("Field '%s' not found", field.DisplayName(), Name());
    if (!CompatibleTypes(field.DataType(), def->DataType()))
      RaiseDatabaseError("Type mismatch for field '" + field.DisplayName() + "', expecting: " +
                             FieldTypeName(field.DataType()) + " actual: " + FieldTypeName(def->DataType()),
                         {}, Name());
    field.FieldNo_ = def->FieldNo();
  }
}

void TDataSet::CheckFieldWritable(const TField& field) const {
  if (!TakesValues(State_)) RaiseDatabaseError("Dataset not in edit or insert mode", {}, Name());
  bool calculated = field.FieldKind() == fkCalculated || field.FieldKind() == fkLookup;
  if (State_ == dsCalcFields) {
    if (!calculated) RaiseDatabaseError("Dataset not in edit or insert mode", {}, Name());
    // While calculating, the read-only setting is not looked at, so a read-only calculated field
    // can still receive its value.
    return;
  }
  if (calculated && State_ != dsFilter)
    RaiseDatabaseError("Field %s cannot be modified.", field.DisplayName(), Name());
  // Key and filter values are not changes to a stored record, so ReadOnly does not hold in those
  // two states.
  if (field.ReadOnly() && State_ != dsSetKey && State_ != dsFilter)
    RaiseDatabaseError("Field %s cannot be modified.", field.DisplayName(), Name());
}

TRecordBuffer TDataSet::RecordBufferForState() const {
  switch (State_) {
    case dsBrowse:
    // Null for an empty dataset, where ActiveBuffer alone would give a buffer that holds no
    // record.
    case dsBlockRead: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc: return CalcBuffer_;
    case dsFilter: return FilterBuffer_;
    default: return nullptr;
  }
}

TVariant TDataSet::GetStateFieldValue(TDataSetState state, TField& field) {
  TDataSetState old = SetTempState(state);
  TVariant value;
  try {
    value = field.AsVariant();
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  return value;
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField& field, const TVariant& value) {
  TDataSetState old = SetTempState(state);
  try {
    field.SetAsVariant(value);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (!HasCalcFields_ || !buffer) return;
  TDataSetState old = SetTempState(dsCalcFields);
  // Kept and restored so that a calculation started inside another one leaves the outer buffer in
  // place.
  TRecordBuffer oldCalc = CalcBuffer_;
  CalcBuffer_ = buffer;
  try {
    // Cleared first, so that a lookup without a match ends as null and does not keep the previous
    // result.
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    CalcBuffer_ = oldCalc;
    RestoreState(old);
    throw;
  }
  CalcBuffer_ = oldCalc;
  RestoreState(old);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  (void)buffer;
  for (int i = 0; i < Fields_.Count(); ++i) {
    TField& field = Fields_[i];
    // A lookup into a closed or absent dataset is passed over and its field stays null.
    if (field.FieldKind() != fkLookup || !field.LookupDataSet() || !field.LookupDataSet()->Active()) continue;
    std::vector<TVariant> keys;
    // Keys are read from the record being calculated. A lookup whose key is another lookup field
    // therefore has to come after it in Fields_.
    for (TField* key : GetFieldList(field.KeyFields())) keys.push_back(key->AsVariant());
    auto result = field.LookupDataSet()->Lookup(field.LookupKeyFields(), keys, field.LookupResultField());
    if (!result.empty()) field.SetAsVariant(result[0]);
  }
  // Fired after the lookups, so the handler can use their results.
  Fire(OnCalcFields);
}

bool TDataSet::ReadCalcSlot(const std::byte* area, const TField& field, std::span<std::byte> data) {
  const std::byte* slot = area + field.Offset();
  // The first byte of a slot says whether there is a value. An empty data span therefore serves as
  // a plain test for null.
  if (slot[0] == std::byte{0}) return false;
  if (!data.empty()) std::memcpy(data.data(), slot + 1, std::min<std::size_t>(data.size(), static_cast<std::size_t>(field.DataSize())));
  return true;
}

void TDataSet::WriteCalcSlot(std::byte* area, const TField& field, const std::byte* data) {
  std::byte* slot = area + field.Offset();
  // A null pointer stores null and zeroes the value bytes. Otherwise data must hold at least
  // DataSize bytes.
  slot[0] = data ? std::byte{1} : std::byte{0};
  if (data) std::memcpy(slot + 1, data, static_cast<std::size_t>(field.DataSize()));
  else std::memset(slot + 1, 0, static_cast<std::size_t>(field.DataSize()));
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  (void)mode;
  RaiseDatabaseError("Cannot access field '%s' as a blob", field.DisplayName(), Name());
}

std::int64_t TDataSet::GetBlobFieldData(TField& field, TBytes& buffer) {
  auto stream = CreateBlobStream(field, TBlobStreamMode::bmRead);
  if (!stream) return 0;
  std::int64_t size = stream->Size();
  // The buffer grows but does not shrink, so the length of the data is the returned size and not
  // buffer.size().
  if (static_cast<std::int64_t>(buffer.size()) < size) buffer.resize(static_cast<std::size_t>(size));
  stream->ReadBuffer(buffer.data(), size);
  return size;
}

std::string TDataSet::BlobBytesToText(const TField& field, std::string bytes) const {
  (void)field;
  return bytes;
}

std::string TDataSet::TextToBlobBytes(const TField& field, std::string text) const {
  (void)field;
  return text;
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  // Follows the chain of masters from source's dataset; a chain that loops elsewhere ends.
  std::vector<const TDataSet*> seen;
  for (const TDataSource* s = source; s && s->DataSet();) {
    const TDataSet* ds = s->DataSet();
    // Example: source shows dataset B, whose own master source shows this dataset. The first step
    // compares B, the second finds this one and returns true.
    if (ds == this) return true;
    if (std::find(seen.begin(), seen.end(), ds) != seen.end()) return false;
    seen.push_back(ds);
    s = ds->GetDataSource();
  }
  return false;
}

}  // namespace korvel::platform
