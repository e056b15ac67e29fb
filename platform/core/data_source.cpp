/*
 * Connects one dataset to the links attached to this source and keeps a cached copy of the
 * dataset's state. Changing the dataset, toggling the enabled flag, a deUpdateState event and
 * removal of the dataset all end in UpdateState, which tells the links first and the event
 * handlers after. Other data events take the same links-then-handler path, but are dropped while
 * the cached state is dsInactive.
 */
#include "platform/core/data_source.h"

#include <algorithm>

#include "platform/core/data_link.h"

namespace korvel::platform {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  // Links outlive their source only detached.
  while (!Links_.empty()) Links_.back()->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == DataSet_) return;
  // The new dataset must not take its master (directly or further up) from this source.
  std::vector<const TDataSet*> seen;
  // Remembering visited datasets ends the walk on a loop that bypasses this source: with A fed by
  // B and B by A, it stops on meeting A again.
  for (const TDataSet* ds = dataSet; ds && std::find(seen.begin(), seen.end(), ds) == seen.end();) {
    seen.push_back(ds);
    const TDataSource* master = ds->GetDataSource();
    // Checked before anything is detached, so a rejected dataset leaves the current one connected.
    if (master == this) RaiseDatabaseError("Circular data links are not allowed.", {}, Name());
    ds = master ? master->DataSet() : nullptr;
  }
  if (DataSet_) {
    RemoveFreeNotification(DataSet_);
    DataSet_->RemoveDataSource(this);
  }
  DataSet_ = dataSet;
  if (DataSet_) {
    FreeNotification(DataSet_);
    DataSet_->AddDataSource(this);
  }
  UpdateState();
}

void TDataSource::SetEnabled(bool enabled) {
  Enabled_ = enabled;
  UpdateState();
}

void TDataSource::UpdateState() {
  TDataSetState state = dsInactive;
  if (Enabled_ && DataSet_ && DataSet_->Active()) state = DataSet_->State();
  if (state == State_) return;
  TDataSetState previous = State_;
  // Stored before notifying, so a nested call that computes the same state returns early.
  State_ = state;
  // Iterates over a copy because a callback may change Links_; the lookup skips links removed
  // meanwhile.
  for (TDataLink* link : std::vector<TDataLink*>(Links_))
    if (std::find(Links_.begin(), Links_.end(), link) != Links_.end()) link->UpdateState();
  if (IsDestroying()) return;
  if (OnStateChange) OnStateChange(*this);
  // Going from dsInactive to dsBrowse fires both handlers, from dsBrowse to dsEdit only
  // OnStateChange.
  if (previous == dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::Edit() {
  if (AutoEdit_ && State_ == dsBrowse && DataSet_) DataSet_->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
  return dataSet && dataSet->IsLinkedTo(this);
}


void TDataSource::DataEvent(TDataEvent event, const TDataEventInfo& info) {
  // Handled ahead of the inactive check, or an inactive source would ignore its dataset opening.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (State_ == dsInactive) return;
  for (TDataLink* link : std::vector<TDataLink*>(Links_))
    if (std::find(Links_.begin(), Links_.end(), link) != Links_.end()) link->DataEvent(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(*this, event == deFieldChange || event == deRecordChange ? info.Field : nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(*this);
      break;
    default:
      break;
  }
}

bool TDataSource::FocusControl(TField* field) {
  if (State_ == dsInactive) return false;
  for (TDataLink* link : std::vector<TDataLink*>(Links_))
    if (link->Active() && link->FocusControl(field)) return true;
  return false;
}

void TDataSource::AddDataLink(TDataLink* link) {
  Links_.push_back(link);
  if (DataSet_) DataSet_->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  Links_.erase(std::remove(Links_.begin(), Links_.end(), link), Links_.end());
  if (DataSet_ && !DataSet_->IsDestroying()) DataSet_->UpdateBufferCount();
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == DataSet_) {
    // The dataset has already left (its destruction detaches it); only forget it.
    DataSet_ = nullptr;
    UpdateState();
  }
}

}  // namespace korvel::platform
