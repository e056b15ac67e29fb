#pragma once
// A multi-line edit of a memo (or text) field of the current record; it behaves as TDBEdit.
// Line breaks are stored as CR LF, the form the program's existing memos have; either form
// is shown as line breaks.

#include <QPlainTextEdit>

#include <string>

#include "platform/core/field_data_link.h"

namespace korvel::platform {

class TDBMemo : public QPlainTextEdit {
  Q_OBJECT

public:
  explicit TDBMemo(QWidget* parent = nullptr);
  ~TDBMemo() override;

  TDataSource* DataSource() const { return Link_.DataSource(); }
  void SetDataSource(TDataSource* source) { Link_.SetDataSource(source); }
  const std::string& DataField() const { return Link_.FieldName(); }
  void SetDataField(const std::string& name) { Link_.SetFieldName(name); }
  TField* Field() const { return Link_.Field(); }
  bool ReadOnly() const { return Link_.ReadOnly(); }
  void SetReadOnly(bool readOnly);

  //! The field's text as the memo shows it (line breaks as "\n") and back.
  static QString ShownText(const std::string& stored);
  static std::string StoredText(const QString& shown);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;

private:
  void ShowField();
  bool BeginChange();
  void TextChanged();

  TFieldDataLink Link_;
  bool Showing_ = false;
};

}  // namespace korvel::platform
