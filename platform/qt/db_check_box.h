#pragma once
// A check box over a field of the current record. The box is checked when the field's text
// is one of ValueChecked's ";"-separated values, unchecked when it is one of
// ValueUnchecked's, and greyed otherwise (a null field, say), compared without regard to
// letter case. Clicking it starts the edit and writes the first value of the new state into
// the field at once, so that a handler of the click already reads the new value.

#include <QCheckBox>

#include <string>

#include "platform/core/field_data_link.h"

namespace korvel::platform {

class TDBCheckBox : public QCheckBox {
  Q_OBJECT

public:
  explicit TDBCheckBox(QWidget* parent = nullptr);
  TDBCheckBox(const QString& caption, QWidget* parent = nullptr);
  ~TDBCheckBox() override;

  TDataSource* DataSource() const { return Link_.DataSource(); }
  void SetDataSource(TDataSource* source) { Link_.SetDataSource(source); }
  const std::string& DataField() const { return Link_.FieldName(); }
  void SetDataField(const std::string& name) { Link_.SetFieldName(name); }
  TField* Field() const { return Link_.Field(); }
  bool ReadOnly() const { return Link_.ReadOnly(); }
  void SetReadOnly(bool readOnly) { Link_.SetReadOnly(readOnly); }

  //! "True" and "False" until set.
  const std::string& ValueChecked() const { return ValueChecked_; }
  void SetValueChecked(const std::string& values);
  const std::string& ValueUnchecked() const { return ValueUnchecked_; }
  void SetValueUnchecked(const std::string& values);

  //! The caption on the left of the box (the program's "Взят" reads so).
  void SetCaptionLeft(bool left) { setLayoutDirection(left ? Qt::RightToLeft : Qt::LeftToRight); }

protected:
  void nextCheckState() override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void ShowField();
  void WriteField();

  TFieldDataLink Link_;
  std::string ValueChecked_ = "True";
  std::string ValueUnchecked_ = "False";
};

}  // namespace korvel::platform
