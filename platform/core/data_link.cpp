/*
 * Keeps a link's window, BufferCount_ rows from FirstRecord_, placed over the dataset's ring of
 * record buffers. Events from the data source enter at DataEvent, which turns them into changes of
 * Active_ and Editing_ or into the virtual calls a control overrides. Rows seen by users of the
 * link count from the window's start, so FirstRecord_ is added or subtracted wherever they meet
 * the dataset's ActiveRecord_.
 */
#include "platform/core/data_link.h"

#include <algorithm>

#include "platform/core/data_source.h"

namespace korvel::platform {

TDataLink::~TDataLink() {
  if (DataSource_) DataSource_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == DataSource_) return;
  if (DataSourceFixed_) throw EDatabaseError("The data source of this link cannot be changed");
  if (DataSource_) DataSource_->RemoveDataLink(this);
  DataSource_ = source;
  if (DataSource_) DataSource_->AddDataLink(this);
  UpdateState();
}

TDataSet* TDataLink::DataSet() const { return DataSource_ ? DataSource_->DataSet() : nullptr; }

void TDataLink::SetReadOnly(bool readOnly) {
  ReadOnly_ = readOnly;
  UpdateState();
}

void TDataLink::UpdateState() {
  SetActive(DataSource_ && DataSource_->State() != dsInactive);
  // The state is read again after SetActive, because ActiveChanged runs in between and may change
  // it.
  TDataSetState state = DataSource_ ? DataSource_->State() : dsInactive;
  bool editing = (state == dsEdit || state == dsInsert || state == dsSetKey) && !ReadOnly_;
  if (editing != Editing_) {
    Editing_ = editing;
    EditingChanged();
  }
}

void TDataLink::SetActive(bool active) {
  if (active == Active_) return;
  Active_ = active;
  if (Active_) UpdateRange();
  else FirstRecord_ = 0;
  ActiveChanged();
}

void TDataLink::UpdateRange() {
  TDataSet* ds = DataSet();
  if (!ds) return;
  // The window moves just far enough to hold the active record. With a ring of 10, a window of 5,
  // FirstRecord_ 0 and ActiveRecord_ 7, low is 3 and high is 5, so FirstRecord_ becomes 3 and the
  // record is in the last row.
  int low = std::max(0, ds->ActiveRecord_ - BufferCount_ + 1);
  int high = std::min(std::max(0, ds->BufferCount_ - BufferCount_), ds->ActiveRecord_);
  FirstRecord_ = std::clamp(FirstRecord_, low, std::max(low, high));
}

void TDataLink::SetBufferCount(int count) {
  count = std::max(count, 1);
  if (count == BufferCount_) return;
  BufferCount_ = count;
  if (TDataSet* ds = DataSet()) {
    // The ring is resized first, since UpdateRange works from the dataset's new buffer count.
    ds->UpdateBufferCount();
    if (Active_) UpdateRange();
  }
}

int TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!Active_ || !ds) return 0;
  return std::clamp(ds->RecordCount_ - FirstRecord_, 0, BufferCount_);
}

int TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  if (!Active_ || !ds || DataSource_->State() == dsSetKey) return 0;
  return ds->ActiveRecord_ - FirstRecord_;
}

void TDataLink::SetActiveRecord(int index) {
  if (TDataSet* ds = DataSet(); Active_ && ds && DataSource_->State() != dsSetKey)
    ds->SetActiveRecord(index + FirstRecord_);
}

bool TDataLink::Bof() const { return DataSet() && DataSet()->Bof(); }
bool TDataLink::Eof() const { return DataSet() && DataSet()->Eof(); }

bool TDataLink::Edit() {
  if (!ReadOnly_ && DataSource_) DataSource_->Edit();
  return Editing_;
}

void TDataLink::UpdateRecord() {
  Updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    Updating_ = false;
    throw;
  }
  Updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, const TDataEventInfo& info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!Active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!Updating_) RecordChanged(info.Field);
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int distance = 0;
      if (DataSource_->State() != dsSetKey) {
        // The records moved by info.Distance in the ring; the window follows them, then
        // moves as little as keeps the current record in view.
        if (event == deDataSetScroll) FirstRecord_ += info.Distance;
        // With ring and window of 5 and the last row active, reading one record further gives
        // info.Distance -1: FirstRecord_ goes from 0 to -1, UpdateRange brings it back to 0, and
        // distance is 1, so a grid scrolls its rows by one.
        int followed = FirstRecord_;
        UpdateRange();
        distance = FirstRecord_ - followed;
      }
      if (event == deDataSetScroll) DataSetScrolled(distance);
      else if (event == deDataSetChange) DataSetChanged();
      else LayoutChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    default:
      break;
  }
}

}  // namespace korvel::platform
