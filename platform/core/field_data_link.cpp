/*
 * Keeps one control tied to a field chosen by name. The dataset's notifications arrive in the
 * overrides, which look the field up again, drop or write out the control's pending change, and
 * forward to its callbacks.
 */
#include "platform/core/field_data_link.h"

namespace korvel::platform {

void TFieldDataLink::SetFieldName(const std::string& name) {
  if (name == FieldName_) return;
  FieldName_ = name;
  UpdateField();
}

bool TFieldDataLink::CanModify() const {
  return !ReadOnly() && Field_ && Field_->CanModify();
}

void TFieldDataLink::Reset() { RecordChanged(nullptr); }

void TFieldDataLink::UpdateField(bool force) {
  TField* field = Active() && !FieldName_.empty() ? DataSet()->FindField(FieldName_) : nullptr;
  if (!force && field == Field_) return;
  Field_ = field;
  Modified_ = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnActiveChange) OnActiveChange();
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::RecordChanged(TField* field) {
  // Null stands for the whole record, so only a change to some other field is ignored.
  if (field && field != Field_) return;
  Modified_ = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::UpdateData() {
  if (!Modified_) return;
  if (Field_ && OnUpdateData) OnUpdateData();
  // Cleared last: if OnUpdateData throws, the change stays pending.
  Modified_ = false;
}

bool TFieldDataLink::FocusControl(TField* field) {
  if (!field || field != Field_ || !OnFocus) return false;
  OnFocus();
  return true;
}

}  // namespace korvel::platform
