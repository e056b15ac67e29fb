/*
 * Follows the master's state, resolves the linking fields and passes changes on to an open detail
 * through the two callbacks.
 */
#include "platform/core/master_data_link.h"

#include <algorithm>

#include "platform/core/data_source.h"

namespace korvel::platform {

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == FieldNames_) return;
  FieldNames_ = names;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  // Cleared first, so a closed master or a raising GetFieldList leaves no stale field pointers.
  Fields_.clear();
  if (Active()) Fields_ = DataSet()->GetFieldList(FieldNames_);
  if (!Detail_ || !Detail_->Active() || Detail_->IsDestroying()) return;
  if (Active() && !Fields_.empty()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (Detail_ && Detail_->Active()) Detail_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource()->State() == dsSetKey || !Detail_ || !Detail_->Active() || Fields_.empty()) return;
  // A null field passes as a change of the whole record.
  if (field && std::find(Fields_.begin(), Fields_.end(), field) == Fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}

}  // namespace korvel::platform
