/*
 * Connects the platform's dataset model to one engine cursor. Opening creates the cursor, derives
 * field definitions from its descriptors, binds the fields and then fixes the layout of the record
 * buffers: record image, calculated fields, record number and flag, bookmark. Dataset and cursor
 * keep separate positions, so a method that needs the current record first moves the cursor to it.
 * Field reads and writes choose a buffer by the dataset's state and convert between stored bytes
 * and platform values, with text passing through the table's codec. The session lock guards cursor
 * work and is nested when these methods call each other.
 */
#include "components/data_set.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "components/blob_stream.h"
#include "components/session.h"
#include "engine/api/errors.h"
#include "platform/core/database_error.h"
#include "platform/core/exception_handler.h"
#include "platform/core/fields.h"

namespace korvel::components {
namespace {

using platform::TDataSetState;
using platform::TField;
using platform::TRecordBuffer;

// The info block sits between the calculated fields and the bookmark: a 32-bit record number at 0
// and the bookmark flag in one byte at 4. The remaining three bytes are not used.
constexpr std::size_t InfoSize = 8;
constexpr std::size_t InfoRecNo = 0;
constexpr std::size_t InfoFlag = 4;

// How often a blob read refreshes the dataset after the record changed under it before it
// gives up: another program that rewrites the record without pause must not hang the reader.
constexpr int BlobReadRetries = 8;

// Fields of kind fkInternalCalc are not included; SetFieldData deals with them separately.
bool IsCalculatedKind(const TField& field) {
  return field.FieldKind() == platform::fkCalculated || field.FieldKind() == platform::fkLookup;
}

// Lists the states in which a field may be assigned. CheckFieldWritable narrows this further by
// the kind of field.
bool TakesValues(TDataSetState state) {
  using namespace platform;
  switch (state) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
    case dsInternalCalc:
      return true;
    default:
      return false;
  }
}

// A string-like value of the platform (UTF-8, zero-terminated) for a field stored as bytes.
bool IsTextField(const TField& field) {
  using namespace platform;
  return field.DataType() == ftString || field.DataType() == ftFixedChar || field.DataType() == ftWideString ||
         field.DataType() == ftGuid;
}

}  // namespace

// The codec pointer is set from the start, so text can be converted before a table is open;
// InternalOpen replaces it with the one for the table's locale.
TKORVELDataSet::TKORVELDataSet(platform::TComponent* owner)
    : TDataSet(owner), Codec_(&TTextCodec::ForLocale(0, 0)) {}

// Closing has to happen here: once the base destructor runs, virtual calls no longer reach this
// class's overrides, and the members they use are gone.
TKORVELDataSet::~TKORVELDataSet() {
  try {
    Close();
  } catch (...) {
    // Destruction cannot report; the cursor goes with the object regardless.
  }
}

void TKORVELDataSet::SetAutoDisplayLabels(bool on) {
  if (on == AutoDisplayLabels_) return;
  AutoDisplayLabels_ = on;
  // Switching off has no effect on labels already set, because ApplyDisplayLabels returns at once
  // when the option is off.
  if (Active()) ApplyDisplayLabels();
}

// --- The engine lock ------------------------------------------------------------------------

TKORVELDataSet::TEngineLock::TEngineLock(const TKORVELDataSet& dataSet) : Session_(dataSet.LockingSession()) {
  // Without a session there is nothing to lock. Locks nest, for instance when CloseCursor calls
  // DestroyHandle, so the session's lock must let the same thread enter again.
  if (Session_) Session_->LockSession();
}

TKORVELDataSet::TEngineLock::~TEngineLock() {
  if (Session_) Session_->UnlockSession();
}

// Handle_ is used only when there is an error to raise; the caller must have a cursor by then.
void TKORVELDataSet::Check(TEngineErrorCode code) const {
  if (code != KORVEL_NONE) Handle_->RaiseError(code);
}

// --- Opening and closing --------------------------------------------------------------------

void TKORVELDataSet::OpenCursor(bool infoQuery) {
  // A query for information is left to the base, and no cursor is created for it here.
  if (infoQuery) {
    TDataSet::OpenCursor(true);
    return;
  }
  TEngineLock lock(*this);
  // The handle must be in place before the base goes on, since InternalOpen dereferences it
  // without a test.
  Handle_ = CreateHandle();
  if (!Handle_) platform::RaiseDatabaseError(messages::HandleError, {}, Name());
  TDataSet::OpenCursor(false);
}

void TKORVELDataSet::CloseCursor() {
  TEngineLock lock(*this);
  std::exception_ptr failure;
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    // The failure is kept and thrown again at the end, so the caller still learns of it after the
    // cursor has been released.
    failure = std::current_exception();
  }
  // The cursor goes even when closing the fields failed; it would hold the table otherwise.
  DestroyHandle();
  Handle_.reset();
  if (failure) std::rethrow_exception(failure);
}

void TKORVELDataSet::DestroyHandle() {
  if (!Handle_) return;
  TEngineLock lock(*this);
  // The deleter records whether this dataset owns the cursor. A borrowed cursor is let go without
  // being closed, because its owner may still be using it.
  if (Handle_.get_deleter().Owned) Handle_->Close();
  Handle_.reset();
}

// With a record of 100 bytes, 20 bytes of calculated fields and a bookmark of 16, the info block
// starts at 120, the bookmark at 128, and the buffer takes 144 bytes. Buffers allocated under an
// earlier layout must not be used after this runs.
void TKORVELDataSet::ComputeLayout() {
  InfoOffset_ = RecordSize_ + static_cast<std::size_t>(CalcFieldsSize());
  BookmarkOffset_ = InfoOffset_ + InfoSize;
  BufferSize_ = BookmarkOffset_ + CursorBookmarkSize_;
  SetBookmarkSize(static_cast<int>(CursorBookmarkSize_));
}

// Reads the cursor's properties first, then builds everything that depends on them. The order of
// the steps in the try block matters, and a failure in one of them undoes the field binding before
// it is passed on.
void TKORVELDataSet::InternalOpen() {
  TEngineLock lock(*this);
  index::TDataCursor& cursor = *Handle_;
  RecordSize_ = cursor.GetRecordSize();
  CursorBookmarkSize_ = cursor.GetBookmarkSize();
  CanModify_ = !cursor.GetReadOnly();
  Codec_ = &TTextCodec::ForLocale(cursor.GetLanguageId(), cursor.GetSortId());
  // Kept as a copy for the time the table is open; Descriptor() looks fields up here by number.
  Descriptors_ = cursor.GetFieldDescriptors();
  try {
    InitFieldDefs();
    ReadIndexData();
    // Fields are created only when none were defined beforehand; fields the program supplied are
    // just bound.
    if (DefaultFields()) CreateFields();
    BindFields(true);
    ApplyDisplayLabels();
    ApplyFieldOrigins();
    // Must follow the binding, because the layout includes the size of the calculated fields, and
    // must come before the buffers below are sized.
    ComputeLayout();
    OldValueBuffer_.assign(BufferSize_, std::byte{0});
    // A key buffer is a header followed by a full record image, so field offsets within the image
    // are the same as in a record buffer.
    for (auto& key : KeyBuffers_) key.assign(KeyHeaderSize + RecordSize_, 0);
    cursor.First();
    PrepareCursor();
    // Repeated because PrepareCursor may leave the cursor elsewhere; the dataset has to start at
    // the first record.
    cursor.First();
    OpenFilters();
  } catch (...) {
    BindFields(false);
    DestroyFields();
    throw;
  }
}

// Gives up everything InternalOpen built but leaves the cursor alone; CloseCursor destroys it
// afterwards. Clearing the buffers also marks them as absent for the methods that test for empty.
void TKORVELDataSet::InternalClose() {
  CloseFilters();
  for (auto& key : KeyBuffers_) key.clear();
  OldValueBuffer_.clear();
  BindFields(false);
  DestroyFields();
  ClearIndexData();
  CanModify_ = false;
}

// Without a cursor there is nothing to describe, so stale definitions are removed.
void TKORVELDataSet::InternalInitFieldDefs() {
  if (Handle_) BuildFieldDefs(*Handle_);
  else FieldDefs().Clear();
}

void TKORVELDataSet::BuildFieldDefs(index::TDataCursor& cursor) {
  platform::TFieldDefs& defs = FieldDefs();
  defs.Clear();
  TEngineLock lock(*this);
  // Taken from the cursor passed in and not from Codec_, which belongs to the table last opened
  // and may be for another locale.
  const TTextCodec& codec = TTextCodec::ForLocale(cursor.GetLanguageId(), cursor.GetSortId());
  const std::uint16_t count = cursor.GetFieldCount();
  // Definitions carry the cursor's field number n. Hidden and unsupported fields leave gaps, so a
  // definition's position in the list is not its field number: if field 2 is hidden, field 3 is
  // the second definition but keeps number 3.
  for (std::uint16_t n = 1; n <= count; ++n) {
    const storage::TFieldDescriptor field = cursor.GetFieldDescriptor(n);
    if (IsHiddenField(field)) continue;
    using namespace platform;
    TFieldType type = ftUnknown;
    int size = 0;
    int precision = 0;
    switch (field.FieldType) {
      // Fixed-length text and byte fields both appear as ftFixedChar, which is why the accessors
      // below must handle text stored in a byte field.
      case storage::fldString:
        type = field.SubType == storage::fldstFixed ? ftFixedChar : ftString;
        size = field.DeclaredSize;
        break;
      case storage::fldDate: type = ftDate; break;
      case storage::fldBlob:
        switch (field.SubType) {
          case storage::fldstMemo: type = ftMemo; break;
          case storage::fldstFmtMemo: type = ftFmtMemo; break;
          case storage::fldstGraphic: type = ftGraphic; break;
          case storage::fldstTypedBinary: type = ftTypedBinary; break;
          default: type = ftBlob;
        }
        break;
      case storage::fldBoolean: type = ftBoolean; break;
      case storage::fldSmallInt: type = ftSmallint; break;
      case storage::fldInteger: type = field.SubType == storage::fldstAutoInc ? ftAutoInc : ftInteger; break;
      case storage::fldFloat: type = field.SubType == storage::fldstMoney ? ftCurrency : ftFloat; break;
      // For BCD the size carries the number of decimals, not a byte count.
      case storage::fldBCD:
        type = ftBCD;
        size = field.DeclaredDecimals;
        precision = 32;
        break;
      case storage::fldBytes:
        type = field.SubType == storage::fldstFixed ? ftFixedChar : ftBytes;
        size = field.DeclaredSize;
        break;
      case storage::fldTime: type = ftTime; break;
      case storage::fldTimeStamp: type = ftDateTime; break;
      case storage::fldWord: type = ftWord; break;
      case storage::fldLongWord: type = ftInteger; break;
      case storage::fldVarBytes:
        type = field.SubType == storage::fldstFixed ? ftFixedChar : ftVarBytes;
        size = field.DeclaredSize;
        break;
      case storage::fldLargeInt: type = ftLargeint; break;
      // Inside the switch, continue applies to the for loop: the field is skipped before a
      // definition is added.
      default: continue;  // not visible through the dataset
    }
    const std::string base = codec.ToUtf8(field.FieldName);
    std::string name = base;
    // Makes names unique: if Code is already taken, the next one becomes Code_1, then Code_2.
    for (int i = 1; defs.IndexOf(name) >= 0; ++i) name = base + "_" + std::to_string(i);
    TFieldDef& def = defs.Add(name, type, size, field.Required, n);
    if (precision) def.SetPrecision(precision);
  }
}

std::string TKORVELDataSet::FieldNameText(const std::string& name) const { return Codec_->ToUtf8(name); }

// Caches the key fields of the cursor's current index, which IndexField, GetIsIndexField and
// CheckFieldWritable rely on. It has to be called again when the index changes.
void TKORVELDataSet::ReadIndexData() {
  ClearIndexData();
  if (!Handle_) return;
  TEngineLock lock(*this);
  const index::TIndexDescriptor descriptor = Handle_->GetIndexDescriptor(Handle_->GetIndexNumber());
  IndexCaseInsensitive_ = descriptor.CaseInsensitive();
  IndexKeySize_ = descriptor.KeySize();
  // The cap keeps the loop below within the fixed array.
  IndexFieldCount_ = std::min<int>(descriptor.FieldCount(), index::MaxIndexFields);
  for (int i = 0; i < IndexFieldCount_; ++i) IndexFieldNumbers_[i] = descriptor.FieldNumber(i);
}

void TKORVELDataSet::ClearIndexData() {
  IndexCaseInsensitive_ = false;
  IndexKeySize_ = 0;
  IndexFieldCount_ = 0;
  IndexFieldNumbers_.fill(0);
}

// Needed when the cursor's bookmark size changes, since the bookmark is the last part of each
// record buffer. All buffers are then laid out and allocated again.
void TKORVELDataSet::RelayoutBuffers() {
  try {
    // Must come first: positioning the cursor on the current record uses the bookmark stored under
    // the old layout.
    UpdateCursorPos();
    CursorBookmarkSize_ = Handle_->GetBookmarkSize();
    ComputeLayout();
    OldValueBuffer_.assign(BufferSize_, std::byte{0});
    RecreateBuffers();
  } catch (...) {
    // The ring is gone: nothing can be shown or edited any more.
    try {
      Close();
    } catch (...) {
    }
    // The original error is thrown again; one raised by Close is dropped so that it cannot hide
    // the cause.
    throw;
  }
}

void TKORVELDataSet::ClearKeyBuffer(TKeyIndex index) {
  auto& key = KeyBuffers_[index];
  // Key buffers are empty while the dataset is closed, and then there may be no cursor to call.
  if (key.empty()) return;
  std::fill(key.begin(), key.begin() + KeyHeaderSize, 0);
  // The image is cleared by the cursor, which knows the record format; the header is just zeroed.
  Handle_->ClearRecord(key.data() + KeyHeaderSize);
}

// Takes a position within the index, from 0, and returns the dataset's field for it. A key column
// may have no field object when the program defined its own set of fields, and the rest of the
// method then only finds a name for the error message.
platform::TField& TKORVELDataSet::IndexField(int i) const {
  if (i < 0 || i >= IndexFieldCount_) platform::RaiseDatabaseError(messages::FieldIndexError, {}, Name());
  const std::uint16_t number = IndexFieldNumbers_[static_cast<std::size_t>(i)];
  if (TField* field = Fields().FieldByNumber(number)) return *field;
  std::string name;
  for (int d = 0; d < const_cast<TKORVELDataSet*>(this)->FieldDefs().Count(); ++d) {
    const platform::TFieldDef& def = const_cast<TKORVELDataSet*>(this)->FieldDefs().Items(d);
    if (def.FieldNo() == number) name = def.Name();
  }
  // Falls back on the engine's descriptor, as a hidden field has no definition. Descriptors are
  // stored from 0, field numbers start at 1.
  if (name.empty() && number >= 1 && number <= Descriptors_.size()) name = FieldNameText(Descriptors_[number - 1].FieldName);
  platform::RaiseDatabaseError(messages::IndexFieldMissing, name, Name());
}

void TKORVELDataSet::ApplyDisplayLabels() {
  if (!AutoDisplayLabels_) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField& field = Fields()[i];
    // Calculated and lookup fields have no descriptor, and Descriptor() would raise an error for
    // them.
    if (field.FieldKind() != platform::fkData || field.FieldNo() < 1) continue;
    const std::string& description = Descriptor(field).FieldDescription;
    // An empty description leaves the label as it is.
    if (!description.empty()) field.SetDisplayLabel(Codec_->ToUtf8(description, field.FieldName()));
  }
}

void TKORVELDataSet::ApplyFieldOrigins() {
  if (!Handle_) return;
  const std::vector<std::string>& origins = Handle_->GetQualifiedFieldNames();
  for (int i = 0; i < FieldCount(); ++i) {
    TField& field = Fields()[i];
    if (field.FieldKind() != platform::fkData || field.FieldNo() < 1) continue;
    // Field 1 has its origin at index 0. The bounds test below tolerates a list shorter than the
    // field numbers.
    const auto at = static_cast<std::size_t>(field.FieldNo() - 1);
    if (at < origins.size()) field.SetOrigin(Codec_->ToUtf8(origins[at], field.FieldName()));
  }
}

// --- Record buffers --------------------------------------------------------------------------

TRecordBuffer TKORVELDataSet::AllocRecordBuffer() { return new std::byte[BufferSize_](); }

// Matches the array new of AllocRecordBuffer. The caller's pointer is nulled so that freeing twice
// does no harm.
void TKORVELDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TKORVELDataSet::InternalInitRecord(TRecordBuffer buffer) {
  TEngineLock lock(*this);
  Handle_->InitRecord(Image(buffer));
}

void TKORVELDataSet::InitRecord(TRecordBuffer buffer) {
  TDataSet::InitRecord(buffer);
  // A new record has no number yet; GetRecNo reports this -1. The bfInserted flag likewise makes
  // GetCurrentRecord refuse the buffer.
  const std::int32_t none = -1;
  std::memcpy(buffer + InfoOffset_ + InfoRecNo, &none, sizeof none);
  SetBookmarkFlag(buffer, platform::bfInserted);
}

// The calculated fields begin right after the record image, at RecordSize_.
void TKORVELDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + RecordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

platform::TBookmarkFlag TKORVELDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
  return static_cast<platform::TBookmarkFlag>(buffer[InfoOffset_ + InfoFlag]);
}

void TKORVELDataSet::SetBookmarkFlag(TRecordBuffer buffer, platform::TBookmarkFlag flag) {
  buffer[InfoOffset_ + InfoFlag] = static_cast<std::byte>(flag);
}

void TKORVELDataSet::GetBookmarkData(TRecordBuffer buffer, std::span<std::byte> data) const {
  // The smaller size wins, so a span that does not match the current bookmark size cannot cause a
  // copy beyond either side.
  std::memcpy(data.data(), buffer + BookmarkOffset_, std::min(data.size(), CursorBookmarkSize_));
}

void TKORVELDataSet::SetBookmarkData(TRecordBuffer buffer, std::span<const std::byte> data) {
  std::memcpy(buffer + BookmarkOffset_, data.data(), std::min(data.size(), CursorBookmarkSize_));
}

// --- Reading records -------------------------------------------------------------------------

platform::TGetResult TKORVELDataSet::GetRecord(TRecordBuffer buffer, platform::TGetMode mode, bool doCheck) {
  // Moves the cursor by mode, reads the record into the buffer and fills in the parts the cursor
  // does not know: number, flag, calculated fields and bookmark. Running off either end is a
  // normal result, not an error.
  if (!Handle_) return platform::grError;
  TEngineLock lock(*this);
  index::TDataCursor& cursor = *Handle_;
  TEngineErrorCode code = KORVEL_NONE;
  std::exception_ptr raised;
  try {
    switch (mode) {
      case platform::gmNext: code = cursor.GetNextRecord(Image(buffer)); break;
      case platform::gmPrior: code = cursor.GetPriorRecord(Image(buffer)); break;
      case platform::gmCurrent: code = cursor.GetCurrentRecord(Image(buffer)); break;
    }
  } catch (const std::exception& error) {
    // A thrown error is reduced to its code, so that beginning and end of file are recognised
    // whether the cursor returns or throws them.
    code = EngineErrorCodeOf(error);
    raised = std::current_exception();
  }
  switch (code) {
    case KORVEL_NONE: {
      // The number is stored before GetCalcFields because GetRecNo reads it from the buffer while
      // fields are being calculated.
      const auto number = static_cast<std::int32_t>(cursor.GetRecordNumber());
      std::memcpy(buffer + InfoOffset_ + InfoRecNo, &number, sizeof number);
      SetBookmarkFlag(buffer, platform::bfCurrent);
      GetCalcFields(buffer);
      cursor.GetBookmark(Image(buffer + BookmarkOffset_));
      return platform::grOK;
    }
    case KORVEL_BOF: return platform::grBOF;
    case KORVEL_EOF: return platform::grEOF;
    default:
      if (doCheck) {
        // The cursor's own exception carries the table and field; a returned code gets them here.
        if (raised) std::rethrow_exception(raised);
        cursor.RaiseError(code);
      }
      return platform::grError;
  }
}

bool TKORVELDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  // An inserted record, or a buffer at either end of the data, has no stored record to fetch.
  if (!Handle_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != platform::bfCurrent) return false;
  TEngineLock lock(*this);
  // The cursor may stand on another record, for example after rows were read ahead for a grid.
  UpdateCursorPos();
  return Handle_->GetCurrentRecord(Image(buffer)) == KORVEL_NONE;
}

int TKORVELDataSet::GetRecordCount() const {
  CheckActive();
  TEngineLock lock(*this);
  return static_cast<int>(Handle_->GetRecordCount());
}

int TKORVELDataSet::GetRecNo() const {
  // While fields are calculated the record concerned is the one in the calculation buffer, which
  // need not be the active one.
  TRecordBuffer buffer = State() == platform::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (!buffer) return -1;
  std::int32_t number;
  // Copied bytewise because the info block follows the record at an offset that need not be
  // aligned for an integer.
  std::memcpy(&number, buffer + InfoOffset_ + InfoRecNo, sizeof number);
  return number;
}

// Does nothing if the record is already current, so no scroll events fire. The inner block
// releases this method's lock before DoAfterScroll, which may run user code.
void TKORVELDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  if (recNo == GetRecNo()) return;
  DoBeforeScroll();
  {
    TEngineLock lock(*this);
    // Clamped before the cast: -5 becomes 0 instead of a very large unsigned number.
    Handle_->SetRecordNumber(static_cast<std::uint32_t>(std::max(recNo, 0)));
    Resync({platform::rmCenter});
  }
  DoAfterScroll();
}

// Tells whether record numbers can serve as positions, as a scroll bar needs. Filters and natural
// order rule that out here.
bool TKORVELDataSet::IsSequenced() const {
  if (!Handle_ || FiltersActive()) return false;
  TEngineLock lock(*this);
  return !Handle_->IsNaturalOrder();
}

void TKORVELDataSet::InternalFirst() {
  TEngineLock lock(*this);
  Handle_->First();
}

void TKORVELDataSet::InternalLast() {
  TEngineLock lock(*this);
  Handle_->Last();
}

void TKORVELDataSet::InternalRefresh() {
  TEngineLock lock(*this);
  // Taking the table's read lock re-reads the file headers, so that a refresh shows what
  // another program changed even when the records are still in this process's cache.
  Handle_->LockTable();
  // The table lock is released on both paths; a failed refresh must not leave the table locked.
  try {
    Handle_->Refresh();
  } catch (...) {
    Handle_->UnlockTable();
    throw;
  }
  Handle_->UnlockTable();
}

void TKORVELDataSet::InternalGotoBookmark(std::span<const std::byte> bookmark) {
  // A bookmark taken under another index is shorter or longer than this one's: no record.
  if (bookmark.size() != CursorBookmarkSize_) return;
  TEngineLock lock(*this);
  Handle_->GotoBookmark(reinterpret_cast<const std::uint8_t*>(bookmark.data()), false, false);
}

// Uses the bookmark stored in the buffer, so the buffer must have been filled under the current
// layout.
void TKORVELDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(std::span<const std::byte>(buffer + BookmarkOffset_, CursorBookmarkSize_));
}

// An empty bookmark sorts after one that is set, and two empty ones are equal. The cursor compares
// only bookmarks of its current size; the rest is left to the base.
int TKORVELDataSet::CompareBookmarks(const platform::TBookmark& a, const platform::TBookmark& b) const {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  if (!Handle_ || a.size() != CursorBookmarkSize_ || b.size() != CursorBookmarkSize_)
    return TDataSet::CompareBookmarks(a, b);
  TEngineLock lock(*this);
  return Handle_->CompareBookmarks(reinterpret_cast<const std::uint8_t*>(a.data()),
                                   reinterpret_cast<const std::uint8_t*>(b.data()));
}

bool TKORVELDataSet::BookmarkValid(const platform::TBookmark& bookmark) {
  if (!Handle_ || bookmark.size() != CursorBookmarkSize_) return false;
  TEngineLock lock(*this);
  // The test really moves the cursor, so the base is told that the cursor no longer stands on the
  // active record.
  CursorPosChanged();
  return Handle_->GotoBookmark(reinterpret_cast<const std::uint8_t*>(bookmark.data()), false, false);
}

// --- Changes ---------------------------------------------------------------------------------

void TKORVELDataSet::InternalEdit() {
  TEngineLock lock(*this);
  std::uint8_t* image = Image(ActiveBuffer());
  // The record is read again into the active buffer before editing starts, so the edit begins from
  // what the table holds now. An error stops the edit here.
  Check(Handle_->GetCurrentRecord(image, true));
  // Taken after the fresh read, so the old values are those the edit starts from. Only the record
  // image is copied, not the calculated fields.
  std::memcpy(OldValueBuffer_.data(), image, RecordSize_);
}

void TKORVELDataSet::InternalPost() {
  TEngineLock lock(*this);
  std::uint8_t* image = Image(ActiveBuffer());
  // Any state other than dsEdit is treated as an insertion.
  if (State() == platform::dsEdit)
    Handle_->ModifyRecord(image, true, true);
  else
    Handle_->InsertRecord(image, true);
}

void TKORVELDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  (void)append;
  // Appending and inserting are the same for the cursor, so the flag makes no difference.
  TEngineLock lock(*this);
  Handle_->InsertRecord(Image(buffer), true);
}

void TKORVELDataSet::InternalDelete() {
  TEngineLock lock(*this);
  Handle_->DeleteRecord(Image(ActiveBuffer()), true);
}

void TKORVELDataSet::InternalCancel() {
  TEngineLock lock(*this);
  // Also for a new record: its blobs were opened for no stored record and go with it.
  Handle_->CancelRecordLock();
  Handle_->FreeBlobs(false);
}

void TKORVELDataSet::Post() {
  TDataSet::Post();
  // Posting a key buffer ends the key editing.
  if (State() == platform::dsSetKey) SetState(platform::dsBrowse);
}

void TKORVELDataSet::Cancel() {
  // Remembered now because the base's Cancel changes the state.
  const bool inserting = State() == platform::dsInsert;
  // Leaving key editing touches no record, lock or blob, so the base's Cancel is not involved.
  if (State() == platform::dsSetKey) {
    SetState(platform::dsBrowse);
    return;
  }
  TDataSet::Cancel();
  // The base cancels only an edit through InternalCancel.
  if (inserting && Handle_) InternalCancel();
}

void TKORVELDataSet::DoOnNewRecord() {
  std::uint8_t* image = Image(ActiveBuffer());
  // When copying is on, the copied values also become the old values. Otherwise the old values are
  // cleared, so those of a previously edited record do not show through. Both happen before the
  // base method continues with the new record.
  if (CopyOnAppend_ && image) {
    TEngineLock lock(*this);
    Handle_->CopyRecordForAppend(image);
    std::memcpy(OldValueBuffer_.data(), image, RecordSize_);
  } else if (!OldValueBuffer_.empty()) {
    TEngineLock lock(*this);
    Handle_->ClearRecord(reinterpret_cast<std::uint8_t*>(OldValueBuffer_.data()));
  }
  TDataSet::DoOnNewRecord();
}

// --- Field access ------------------------------------------------------------------------------

TRecordBuffer TKORVELDataSet::RecordBufferForState() const {
  // Each buffer returned starts with a record image, so the same descriptor offsets apply in every
  // state. Null means the state has no record at present, and callers must test for it.
  switch (State()) {
    case platform::dsSetKey: {
      const auto& key = KeyBuffers_[KeyIndex_];
      if (key.empty()) return nullptr;
      // The key header is skipped, so that the result points at the image.
      return reinterpret_cast<TRecordBuffer>(const_cast<std::uint8_t*>(key.data()) + KeyHeaderSize);
    }
    case platform::dsOldValue:
      return OldValueBuffer_.empty() ? nullptr : const_cast<std::byte*>(OldValueBuffer_.data());
    case platform::dsBlockRead:
      // The block's entries are record images only; their calculated fields are in TempBuffer().
      if (BlockIndex_ >= BlockCount_) return nullptr;
      // Entries lie back to back without info or bookmark: with records of 100 bytes, entry 3
      // starts at byte 300.
      return reinterpret_cast<TRecordBuffer>(const_cast<std::uint8_t*>(BlockBuffer_.data()) +
                                             std::size_t{BlockIndex_} * RecordSize_);
    default: return TDataSet::RecordBufferForState();
  }
}

const storage::TFieldDescriptor& TKORVELDataSet::Descriptor(const TField& field) const {
  const auto number = static_cast<std::size_t>(field.FieldNo());
  // A negative field number turns into a very large one in the cast, so the upper bound rejects it
  // too.
  if (number < 1 || number > Descriptors_.size())
    platform::RaiseDatabaseError("Field '%s' not found", field.DisplayName(), Name());
  return Descriptors_[number - 1];
}

bool TKORVELDataSet::IsCalculated(const TField& field) const { return IsCalculatedKind(field); }

bool TKORVELDataSet::GetFieldData(TField& field, std::span<std::byte> data) {
  // Browsing is what a scan or a grid does for every field of every record: no detour there.
  TRecordBuffer buffer = State() == platform::dsBrowse ? (IsEmpty() ? nullptr : ActiveBuffer()) : RecordBufferForState();
  // False means null to the caller; a missing record therefore reads as null in all its fields.
  if (!buffer || !Handle_) return false;
  if (IsCalculated(field)) {
    if (State() == platform::dsSetKey) return false;  // a key buffer has no calculated fields
    // This buffer holds the calculated fields of the block's current record, placed after the
    // space of the image as in a normal buffer.
    if (State() == platform::dsBlockRead) buffer = TempBuffer();
    return ReadCalcSlot(buffer + RecordSize_, field, data);
  }
  const storage::TFieldDescriptor& descriptor = Descriptor(field);
  const std::uint8_t* image = Image(buffer);
  // The null indicator and the value as the cursor's GetField reads them, read in place.
  const bool autoInc = descriptor.IsAutoInc();
  // A stored field begins with its null byte and the value follows: at offset 30, byte 30 is the
  // indicator and an integer takes bytes 31 to 34. An auto-increment field has no indicator to
  // test; its value is read from the record's header.
  if (!autoInc && image[descriptor.RecordOffset] == 0) return false;
  // An empty span asks only whether the field has a value.
  if (data.empty()) return true;
  const std::uint8_t* stored = autoInc ? image + storage::RecAutoInc : image + descriptor.RecordOffset + 1;
  std::byte* out = data.data();
  // Never writes more than the caller's span holds.
  auto put = [&](const auto& value) { std::memcpy(out, &value, std::min(sizeof value, data.size())); };
  // A value that fills the whole field has no terminator, hence strnlen. One byte of the output is
  // held back for the zero written at the end.
  auto text = [&](std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(stored);
    const std::size_t written = Codec_->ToUtf8(std::string_view(bytes, ::strnlen(bytes, size)),
                                               reinterpret_cast<char*>(out), data.size() - 1, field.FieldName());
    out[written] = std::byte{0};
  };
  switch (descriptor.FieldType) {
    case storage::fldString: text(descriptor.StoredSize); break;
    case storage::fldBytes:
    case storage::fldVarBytes: {
      const std::size_t size = descriptor.StoredSize;
      if (IsTextField(field)) {
        text(size);
      } else if (descriptor.FieldType == storage::fldVarBytes) {
        // The platform expects a 16-bit length ahead of the bytes. It is the field's full stored
        // size, limited by the room: a field of 10 bytes read into 12 gives length 10.
        const auto length = static_cast<std::uint16_t>(std::min(size, data.size() - 2));
        std::memcpy(out, &length, 2);
        std::memcpy(out + 2, stored, length);
      } else {
        std::memcpy(out, stored, std::min(size, data.size()));
      }
      break;
    }
    case storage::fldDate: put(storage::DayNumberToDateTime(storage::LoadLE<std::int32_t>(stored))); break;
    case storage::fldTime: put(storage::TimeMsToDateTime(storage::LoadLE<std::int32_t>(stored))); break;
    case storage::fldTimeStamp: put(storage::TimeStampMsToDateTime(storage::LoadLE<double>(stored))); break;
    case storage::fldBCD: {
      storage::TBcd bcd;
      // The value is copied out first, since it lies in the record without regard to alignment.
      std::memcpy(&bcd, stored, sizeof bcd);
      std::int64_t currency = 0;
      // A number that cannot be expressed as a currency value reads as null.
      if (!storage::BcdToCurrency(bcd, currency)) return false;
      put(currency);
      break;
    }
    case storage::fldInteger:
    case storage::fldLongWord: std::memcpy(out, stored, std::min<std::size_t>(4, data.size())); break;
    default: std::memcpy(out, stored, std::min<std::size_t>(descriptor.StoredSize, data.size())); break;
  }
  return true;
}

// Calculated fields may be set in any state that takes values except key editing. While fields are
// being calculated, they are the only ones accepted.
void TKORVELDataSet::CheckFieldWritable(const TField& field) const {
  using namespace platform;
  const TDataSetState state = State();
  if (!TakesValues(state)) RaiseDatabaseError(messages::NotEditing, {}, Name());
  const bool calculated = IsCalculated(field);
  // A key takes only fields of the current index. If no index fields are known, the restriction is
  // dropped and any stored field is accepted.
  if (state == dsSetKey && (calculated || (IndexFieldCount_ > 0 && !GetIsIndexField(field))))
    RaiseDatabaseError(messages::NotIndexField, field.DisplayName(), Name());
  if (calculated) return;
  if (state == dsCalcFields) RaiseDatabaseError(messages::NotEditing, {}, Name());
  // Keys and filters describe a search and do not alter the record, so a read-only field may be
  // set there.
  if (field.ReadOnly() && state != dsSetKey && state != dsFilter)
    RaiseDatabaseError(messages::FieldReadOnly, field.DisplayName(), Name());
}

// Converts the platform value into the stored form in a local buffer and hands it to the cursor's
// PutField, which places it in the image. This method checks only that a buffer exists; the rules
// on who may write are in CheckFieldWritable.
void TKORVELDataSet::SetFieldData(TField& field, const std::byte* data) {
  TRecordBuffer buffer = RecordBufferForState();
  if (!buffer) platform::RaiseDatabaseError(messages::NotEditing, {}, Name());
  if (IsCalculated(field)) {
    WriteCalcSlot(buffer + RecordSize_, field, data);
    return;
  }
  // Such a field has no place in the stored record, so the value is ignored without an error.
  if (field.FieldKind() == platform::fkInternalCalc) return;
  const storage::TFieldDescriptor& descriptor = Descriptor(field);
  // Zeroed so that a value shorter than its field is padded with zeros and no stale bytes reach
  // the record.
  std::uint8_t value[256] = {};
  const std::uint8_t* stored = value;
  if (!data) {
    // A null value is passed to PutField as a null pointer, not as zeroed bytes, which would be a
    // real value.
    stored = nullptr;
  } else {
    auto get = [&](auto& out) { std::memcpy(&out, data, sizeof out); };
    auto text = [&](std::size_t room) {
      const auto* utf8 = reinterpret_cast<const char*>(data);
      // The limit on the input is the platform field's size in UTF-8; the limit on the output is
      // the room in the table's encoding. Text is cut after conversion: with room for 5 bytes,
      // Item 12 keeps its first five characters.
      const std::string bytes = Codec_->FromUtf8(
          std::string_view(utf8, ::strnlen(utf8, static_cast<std::size_t>(field.DataSize()))), field.FieldName());
      std::memcpy(value, bytes.data(), std::min(bytes.size(), room));
    };
    switch (descriptor.FieldType) {
      case storage::fldString: text(descriptor.DeclaredSize); break;
      case storage::fldBytes:
      case storage::fldVarBytes:
        if (IsTextField(field)) {
          text(descriptor.StoredSize);
        } else if (descriptor.FieldType == storage::fldVarBytes) {
          // The value begins with its 16-bit length, the form GetFieldData produces. A length
          // beyond the field's size is cut to it.
          std::uint16_t length;
          std::memcpy(&length, data, 2);
          std::memcpy(value, data + 2, std::min<std::size_t>(length, descriptor.StoredSize));
        } else {
          std::memcpy(value, data, std::min<std::size_t>(descriptor.StoredSize, static_cast<std::size_t>(field.DataSize())));
        }
        break;
      case storage::fldDate: {
        double moment;
        get(moment);
        const std::int32_t day = storage::DateTimeToDayNumber(moment);
        std::memcpy(value, &day, 4);
        break;
      }
      case storage::fldTime: {
        double moment;
        get(moment);
        const std::int32_t ms = storage::DateTimeToTimeMs(moment);
        std::memcpy(value, &ms, 4);
        break;
      }
      case storage::fldTimeStamp: {
        double moment;
        get(moment);
        const double ms = storage::DateTimeToTimeStampMs(moment);
        std::memcpy(value, &ms, 8);
        break;
      }
      case storage::fldBCD: {
        std::int64_t currency;
        get(currency);
        // The currency value is converted with the field's own number of decimals.
        const storage::TBcd bcd = storage::CurrencyToBcd(currency, descriptor.Decimals);
        std::memcpy(value, &bcd, sizeof bcd);
        break;
      }
      case storage::fldBlob: return;  // blobs are written through their stream
      default:
        std::memcpy(value, data, std::min<std::size_t>(descriptor.StoredSize, static_cast<std::size_t>(field.DataSize())));
    }
  }
  TEngineLock lock(*this);
  Handle_->PutField(static_cast<std::uint16_t>(field.FieldNo()), Image(buffer), stored);
}

// Old values are a record of what was there before the edit, so they can be read but not assigned.
void TKORVELDataSet::SetStateFieldValue(TDataSetState state, TField& field, const platform::TVariant& value) {
  if (state == platform::dsOldValue) platform::RaiseDatabaseError(messages::FieldReadOnly, field.DisplayName(), Name());
  TDataSet::SetStateFieldValue(state, field, value);
}

bool TKORVELDataSet::GetIsIndexField(const TField& field) const {
  // Fields without a number are not stored in the table and so cannot be part of a key.
  if (field.FieldNo() < 1) return false;
  for (int i = 0; i < IndexFieldCount_; ++i)
    if (IndexFieldNumbers_[static_cast<std::size_t>(i)] == field.FieldNo()) return true;
  return false;
}

// --- Blobs --------------------------------------------------------------------------------------

std::unique_ptr<platform::TStream> TKORVELDataSet::CreateBlobStream(TField& field, platform::TBlobStreamMode mode) {
  return std::make_unique<TKORVELBlobStream>(field, mode);
}

void TKORVELDataSet::CloseBlob(TField& field) {
  // Nothing to close without a cursor, a record or a stored field.
  if (!Handle_ || !ActiveBuffer() || field.FieldNo() < 1) return;
  TEngineLock lock(*this);
  Handle_->CloseBlob(static_cast<std::uint16_t>(field.FieldNo()), Image(ActiveBuffer()));
}

// Reads the whole blob at once and returns the number of bytes read. The buffer may be longer than
// that, so callers must go by the result and not by its size.
std::int64_t TKORVELDataSet::GetBlobFieldData(TField& field, platform::TBytes& buffer) {
  if (!Handle_ || field.FieldNo() < 1) return 0;
  TEngineLock lock(*this);
  const auto fieldNo = static_cast<std::uint16_t>(field.FieldNo());
  std::uint32_t size = 0;
  TEngineErrorCode code = KORVEL_NONE;
  std::uint8_t* record = nullptr;
  // With BlobReadRetries at 8 there are up to eight refreshes and nine attempts to open. Outside
  // browsing the first failure ends the loop, as a refresh would disturb an edit.
  for (int attempt = 0;; ++attempt) {
    // Fetched in each round, because the refresh may have moved the record to another buffer or
    // left none.
    record = ImageForState();
    if (!record) return 0;
    try {
      code = Handle_->OpenBlob(fieldNo, record, index::bomReadOnly, size);
    } catch (const std::exception& error) {
      code = EngineErrorCodeOf(error);
    }
    // The record changed under the reader: read it again and take the blob it has now.
    if (code != KORVEL_KEYORRECDELETED || attempt >= BlobReadRetries || State() != platform::dsBrowse) break;
    Refresh();
  }
  std::uint32_t read = 0;
  if (code == KORVEL_NONE && size > 0) {
    // A quarter is added so that reading many blobs of growing size reallocates less often: 1000
    // bytes give a buffer of 1250. The buffer is not shrunk here.
    if (buffer.size() < size) buffer.resize(size + size / 4);
    try {
      code = Handle_->ReadBlob(fieldNo, record, 0, size, buffer.data(), read);
    } catch (const std::exception& error) {
      code = EngineErrorCodeOf(error);
    }
    // Fewer bytes than announced are accepted; the count in read tells how many arrived.
    if (code == KORVEL_ENDOFBLOB) code = KORVEL_NONE;
  }
  // Closed before the code is examined, so an error does not leave the blob open.
  Handle_->CloseBlob(fieldNo, record);
  if (code != KORVEL_NONE) {
    // During a block read a blob that cannot be read comes back as empty, and the scan goes on.
    if (State() == platform::dsBlockRead) return 0;
    Handle_->RaiseErrorWithText(code, field.FieldName());
  }
  return read;
}

// Converts memo text with the same codec as string fields; TextToBlobBytes is the way back. The
// field name is passed along with the text.
std::string TKORVELDataSet::BlobBytesToText(const TField& field, std::string bytes) const {
  return Codec_->ToUtf8(bytes, field.FieldName());
}

std::string TKORVELDataSet::TextToBlobBytes(const TField& field, std::string text) const {
  return Codec_->FromUtf8(text, field.FieldName());
}

}  // namespace korvel::components
