#pragma once
// A one-line edit of a field of the current record. Typing puts the dataset into edit mode
// (or insert mode when it is empty) before the text changes; the text is written into the
// field when the dataset posts or the edit loses the focus. A field or dataset that cannot be
// changed refuses the keys.

#include <QLineEdit>

#include <string>

#include "platform/core/field_data_link.h"

namespace korvel::platform {

class TDBEdit : public QLineEdit {
  Q_OBJECT

public:
  explicit TDBEdit(QWidget* parent = nullptr);
  ~TDBEdit() override;

  TDataSource* DataSource() const { return Link_.DataSource(); }
  void SetDataSource(TDataSource* source) { Link_.SetDataSource(source); }
  const std::string& DataField() const { return Link_.FieldName(); }
  void SetDataField(const std::string& name) { Link_.SetFieldName(name); }
  //! The bound field (null while the dataset is closed or has no such field).
  TField* Field() const { return Link_.Field(); }
  //! A read-only edit shows the field and never changes it.
  bool ReadOnly() const { return Link_.ReadOnly(); }
  void SetReadOnly(bool readOnly);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  void ShowField();
  //! Starts the edit for a change the user is about to make; false refuses it.
  bool BeginChange();
  void TextEdited(const QString& text);

  TFieldDataLink Link_;
};

}  // namespace korvel::platform
