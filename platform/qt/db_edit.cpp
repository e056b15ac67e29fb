#include "platform/qt/db_edit.h"

#include <QApplication>
#include <QKeyEvent>

#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/data_control.h"

namespace korvel::platform {

TDBEdit::TDBEdit(QWidget* parent) : QLineEdit(parent) {
  Link_.OnDataChange = [this] { ShowField(); };
  Link_.OnActiveChange = [this] { ShowField(); };
  Link_.OnUpdateData = [this] { Link_.Field()->SetText(FromQt(text())); };
  Link_.OnFocus = [this] { setFocus(); };
  connect(this, &QLineEdit::textEdited, this, [this](const QString& text) { TextEdited(text); });
}

TDBEdit::~TDBEdit() {
  // Detached first: a dataset event must not reach a half-destroyed edit.
  Link_.OnDataChange = Link_.OnActiveChange = Link_.OnUpdateData = Link_.OnFocus = nullptr;
}

void TDBEdit::SetReadOnly(bool readOnly) {
  Link_.SetReadOnly(readOnly);
  setReadOnly(readOnly);
}

void TDBEdit::ShowField() {
  TField* field = Link_.Field();
  // A string field holds so many characters; the edit takes no more. (Setting the length
  // drops the selection, hence only on a change.)
  const bool textField = field && (field->DataType() == ftString || field->DataType() == ftFixedChar ||
                              field->DataType() == ftWideString);
  const int length = textField ? std::max(1, field->Size()) : 32767;
  if (length != maxLength()) setMaxLength(length);
  if (!field) {
    setText({});
    return;
  }
  try {
    // The same text again keeps the user's cursor and selection (starting an edit re-shows it).
    const QString shown = ToQt(field->Text());
    if (shown != text()) setText(shown);
  } catch (...) {
    setText({});
    ReportException();
  }
}

bool TDBEdit::BeginChange() {
  if (Link_.Editing() && Link_.CanModify()) return true;
  bool editing = false;
  try {
    editing = Link_.CanModify() && Link_.Edit();
  } catch (...) {
    ReportException();
    return false;
  }
  return editing;
}

void TDBEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && Link_.IsModified()) {
    Link_.Reset();
    selectAll();
    event->accept();
    return;
  }
  if (KeyChangesText(*event, false) && !BeginChange()) {
    QApplication::beep();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TDBEdit::TextEdited(const QString& text) {
  // Changes that came without a key (a paste from the menu, a drop) start the edit here;
  // starting it shows the field again, so the user's text is put back.
  if (!Link_.Editing()) {
    if (!BeginChange()) {
      Link_.Reset();
      return;
    }
    if (this->text() != text) setText(text);
  }
  Link_.Modified();
}

void TDBEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (!Link_.IsModified()) return;
  try {
    Link_.UpdateRecord();
  } catch (...) {
    // The text stays, and so does the focus, until the user types a value the field takes.
    setFocus();
    selectAll();
    ReportException();
  }
}

}  // namespace korvel::platform
