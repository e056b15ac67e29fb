#pragma once
// A label showing a field of the current record (its display text); it never edits.

#include <QLabel>

#include <string>

#include "platform/core/field_data_link.h"

namespace korvel::platform {

class TDBText : public QLabel {
  Q_OBJECT

public:
  explicit TDBText(QWidget* parent = nullptr);
  ~TDBText() override;

  TDataSource* DataSource() const { return Link_.DataSource(); }
  void SetDataSource(TDataSource* source) { Link_.SetDataSource(source); }
  const std::string& DataField() const { return Link_.FieldName(); }
  void SetDataField(const std::string& name) { Link_.SetFieldName(name); }
  TField* Field() const { return Link_.Field(); }

private:
  void ShowField();

  TFieldDataLink Link_;
};

}  // namespace korvel::platform
