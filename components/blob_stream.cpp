/*
 * Lends one blob field of a dataset's record as a byte stream. The constructor picks the record
 * image by the dataset's state and opens the blob on the cursor; the other methods pass that image
 * and a 32-bit position back to the cursor under the session lock. Cursor failures, returned or
 * thrown, are brought to one code by CodeOf before they are handled. The field learns of a write
 * only when the stream is freed, and the destructor also decides whether the blob stays open for
 * the rest of the edit.
 */
#include "components/blob_stream.h"

#include <algorithm>
#include <exception>

#include "components/data_set.h"
#include "engine/api/errors.h"
#include "platform/core/database_error.h"
#include "platform/core/exception_handler.h"
#include "platform/core/fields.h"

namespace korvel::components {
namespace {

// The pointer form of dynamic_cast gives null both for a field without a dataset and for a dataset
// of another class, so one test covers the two.
TKORVELDataSet& DataSetOf(platform::TField& field) {
  auto* dataSet = dynamic_cast<TKORVELDataSet*>(field.DataSet());
  if (!dataSet) throw platform::EDatabaseError("Invalid class typecast");
  return *dataSet;
}

bool FieldModified(const platform::TField& field) {
  const auto* blob = dynamic_cast<const platform::TBlobField*>(&field);
  return blob && blob->Modified();
}

// The code of a cursor call that may also throw.
template <class F>
TEngineErrorCode CodeOf(F&& call) {
  // Lets callers test a single code whether the cursor returned it or threw. Exceptions not
  // derived from std::exception pass through.
  try {
    return call();
  } catch (const std::exception& error) {
    return EngineErrorCodeOf(error);
  }
}

}  // namespace

TKORVELBlobStream::TKORVELBlobStream(platform::TField& field, platform::TBlobStreamMode mode)
    : Field_(field), DataSet_(DataSetOf(field)), FieldNo_(static_cast<std::uint16_t>(field.FieldNo())) {
  using platform::TBlobStreamMode;
  TKORVELDataSet::TEngineLock lock(DataSet_);
  bool retry = true;
  // Runs at most twice: only the refresh below repeats it. The image is fetched anew each time,
  // since a refresh may leave the record in another buffer.
  while (true) {
    Record_ = DataSet_.ImageForState();
    // Leaves Opened_ false, which the other methods test before they touch Record_.
    if (!Record_) return;
    const bool oldValue = DataSet_.State() == platform::dsOldValue;
    if (!oldValue && FieldModified(Field_)) break;  // opened by an earlier stream of this edit
    index::TBlobOpenMode openMode = index::bomReadOnly;
    if (mode != TBlobStreamMode::bmRead) {
      if (Field_.ReadOnly()) platform::RaiseDatabaseError(messages::FieldReadOnly, Field_.DisplayName(), DataSet_.Name());
      if (DataSet_.State() != platform::dsEdit && DataSet_.State() != platform::dsInsert)
        platform::RaiseDatabaseError(messages::NotEditing, {}, DataSet_.Name());
      openMode = index::bomReadWrite;
    }
    index::TDataCursor* cursor = DataSet_.Handle();
    if (!cursor) break;
    std::uint32_t size = 0;
    const TEngineErrorCode code = CodeOf([&] { return cursor->OpenBlob(FieldNo_, Record_, openMode, size); });
    // Another user changed the record: read it again once and take the blob it has now. Only
    // while browsing: a refresh would post or drop an edit in progress.
    if (openMode == index::bomReadOnly && code == KORVEL_KEYORRECDELETED && retry &&
        DataSet_.State() == platform::dsBrowse) {
      // Cleared before the refresh, so a record that changes again raises the error instead of
      // looping.
      retry = false;
      DataSet_.Refresh();
      continue;
    }
    if (code != KORVEL_NONE) cursor->RaiseErrorWithText(code, Field_.FieldName());
    break;
  }
  Opened_ = true;
  // Emptying goes through Truncate, so the stream counts as modified even if nothing is written
  // afterwards.
  if (mode == TBlobStreamMode::bmWrite) {
    Position_ = 0;
    Truncate();
  }
}

// The field is marked modified before FieldModified is asked, so a blob written by this stream is
// not closed here. An old-value blob is closed in either case. Exceptions go to the handler
// because a destructor must not throw, and the change event is sent after the lock is released.
TKORVELBlobStream::~TKORVELBlobStream() {
  if (Opened_) {
    try {
      TKORVELDataSet::TEngineLock lock(DataSet_);
      if (Modified_)
        if (auto* blob = dynamic_cast<platform::TBlobField*>(&Field_)) blob->SetModified(true);
      if (index::TDataCursor* cursor = DataSet_.Handle();
          cursor && (DataSet_.State() == platform::dsOldValue || !FieldModified(Field_)))
        cursor->CloseBlob(FieldNo_, Record_);
    } catch (...) {
      platform::HandleException();
    }
  }
  if (Modified_) {
    try {
      DataSet_.DataEvent(platform::deFieldChange, {&Field_});
    } catch (...) {
      platform::HandleException();
    }
  }
}

std::int64_t TKORVELBlobStream::Read(void* buffer, std::int64_t count) {
  if (!Opened_ || count <= 0) return 0;
  index::TDataCursor* cursor = DataSet_.Handle();
  if (!cursor) return 0;
  TKORVELDataSet::TEngineLock lock(DataSet_);
  std::uint32_t read = 0;
  const TEngineErrorCode code = CodeOf([&] {
    return cursor->ReadBlob(FieldNo_, Record_, static_cast<std::uint32_t>(Position_),
                            static_cast<std::uint32_t>(count), buffer, read);
  });
  // Reaching the end is a short read, not an error: if 10 of 20 requested bytes were left, the
  // position moves by 10 and 10 is returned. An offset the cursor rejects counts as nothing read,
  // since Seek accepts positions past the end.
  switch (code) {
    case KORVEL_NONE:
    case KORVEL_ENDOFBLOB: Position_ += static_cast<std::int32_t>(read); return read;
    case KORVEL_INVALIDBLOBOFFSET: return 0;
    default: ReraiseEngineError(code);
  }
}

std::int64_t TKORVELBlobStream::Write(const void* buffer, std::int64_t count) {
  if (!Opened_) return 0;
  if (index::TDataCursor* cursor = DataSet_.Handle()) {
    TKORVELDataSet::TEngineLock lock(DataSet_);
    const TEngineErrorCode code = CodeOf([&] {
      return cursor->WriteBlob(FieldNo_, Record_, static_cast<std::uint32_t>(Position_),
                               static_cast<std::uint32_t>(count), buffer);
    });
    if (code != KORVEL_NONE) cursor->RaiseErrorWithText(code, Field_.FieldName());
  }
  Position_ += static_cast<std::int32_t>(count);
  Modified_ = true;
  return count;
}

// With a blob of 100 bytes, soEnd and -10 give position 90. The result is kept in 32 bits and may
// be negative.
std::int64_t TKORVELBlobStream::Seek(std::int64_t offset, platform::TSeekOrigin origin) {
  switch (origin) {
    case platform::TSeekOrigin::soBeginning: Position_ = static_cast<std::int32_t>(offset); break;
    case platform::TSeekOrigin::soCurrent: Position_ = static_cast<std::int32_t>(Position_ + offset); break;
    case platform::TSeekOrigin::soEnd: Position_ = static_cast<std::int32_t>(Size() + offset); break;
  }
  return Position_;
}

void TKORVELBlobStream::Truncate() {
  if (!Opened_) return;
  if (index::TDataCursor* cursor = DataSet_.Handle()) {
    TKORVELDataSet::TEngineLock lock(DataSet_);
    // A negative position left by Seek cuts at 0; without the clamp the cast would turn it into a
    // huge size.
    const TEngineErrorCode code = CodeOf(
        [&] { return cursor->TruncateBlob(FieldNo_, Record_, static_cast<std::uint32_t>(std::max(Position_, 0))); });
    if (code != KORVEL_NONE) cursor->RaiseErrorWithText(code, Field_.FieldName());
  }
  Modified_ = true;
}

// SetSize(40) moves to 40 and cuts there, so the position is at the new end.
void TKORVELBlobStream::SetSize(std::int64_t size) {
  Position_ = static_cast<std::int32_t>(size);
  Truncate();
}

// Asks the cursor on each call, so a seek from the end takes earlier writes into account.
std::int64_t TKORVELBlobStream::Size() {
  if (!Opened_) return 0;
  index::TDataCursor* cursor = DataSet_.Handle();
  if (!cursor) return 0;
  TKORVELDataSet::TEngineLock lock(DataSet_);
  std::uint32_t size = 0;
  const TEngineErrorCode code = CodeOf([&] { return cursor->GetBlobSize(FieldNo_, Record_, size); });
  if (code != KORVEL_NONE) cursor->RaiseErrorWithText(code, Field_.FieldName());
  return size;
}

}  // namespace korvel::components
