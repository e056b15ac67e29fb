#pragma once
// The link of a single-field control (edit, memo, check box, label) to its field: the
// control shows the field on OnDataChange, marks its own change with Modified() after a
// successful Edit(), and writes the field in OnUpdateData when the dataset asks.

#include <functional>
#include <string>

#include "platform/core/data_link.h"

namespace korvel::platform {

class TFieldDataLink : public TDataLink {
public:
  const std::string& FieldName() const { return FieldName_; }
  //! Binds to the field of that name (looked up whenever the dataset opens or changes layout).
  void SetFieldName(const std::string& name);
  //! The bound field, or null (no such field, or the dataset is closed).
  TField* Field() const { return Field_; }
  //! The field can be edited through this link now (its dataset may modify, not read-only).
  bool CanModify() const;
  //! The control changed its value since the field was last shown.
  bool IsModified() const { return Modified_; }
  //! Records that the control changed its value (call after Edit() returned true).
  void Modified() { Modified_ = true; }
  //! Drops the control's change: shows the field again.
  void Reset();

  //! Show the field's value (Field() may be null: show nothing).
  std::function<void()> OnDataChange;
  std::function<void()> OnEditingChange;
  //! Write the control's value into Field() now.
  std::function<void()> OnUpdateData;
  std::function<void()> OnActiveChange;
  //! Take the focus (the dataset asks, e.g. a required field is empty at post).
  std::function<void()> OnFocus;

protected:
  void ActiveChanged() override;
  void EditingChanged() override;
  void LayoutChanged() override { UpdateField(false); }
  void RecordChanged(TField* field) override;
  void UpdateData() override;
  bool FocusControl(TField* field) override;

private:
  //! Looks the field up again; unless forced, a control keeps its pending change when the
  //! field stays the same.
  void UpdateField(bool force = true);

  std::string FieldName_;
  TField* Field_ = nullptr;
  bool Modified_ = false;
};

}  // namespace korvel::platform
