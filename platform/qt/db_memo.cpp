#include "platform/qt/db_memo.h"

#include <QApplication>
#include <QKeyEvent>

#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/data_control.h"

namespace korvel::platform {

TDBMemo::TDBMemo(QWidget* parent) : QPlainTextEdit(parent) {
  Link_.OnDataChange = [this] { ShowField(); };
  Link_.OnActiveChange = [this] { ShowField(); };
  Link_.OnUpdateData = [this] { Link_.Field()->SetAsString(StoredText(toPlainText())); };
  Link_.OnFocus = [this] { setFocus(); };
  connect(this, &QPlainTextEdit::textChanged, this, [this] { TextChanged(); });
}

TDBMemo::~TDBMemo() {
  Link_.OnDataChange = Link_.OnActiveChange = Link_.OnUpdateData = Link_.OnFocus = nullptr;
}

void TDBMemo::SetReadOnly(bool readOnly) {
  Link_.SetReadOnly(readOnly);
  setReadOnly(readOnly);
}

QString TDBMemo::ShownText(const std::string& stored) {
  QString text = ToQt(stored);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

std::string TDBMemo::StoredText(const QString& shown) {
  QString text = shown;
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return FromQt(text);
}

void TDBMemo::ShowField() {
  Showing_ = true;
  try {
    TField* field = Link_.Field();
    // A memo's Text is its whole value; other fields show their edit text.
    const QString shown = field ? ShownText(field->IsBlob() ? field->AsString() : field->Text()) : QString();
    // The same text again keeps the user's cursor and selection (starting an edit re-shows it).
    if (shown != toPlainText()) setPlainText(shown);
  } catch (...) {
    setPlainText({});
    ReportException();
  }
  Showing_ = false;
}

void TDBMemo::TextChanged() {
  if (Showing_) return;
  // Changes that came without a key (undo or delete from the menu) start the edit here;
  // starting it shows the field again, so the user's text is put back.
  if (!Link_.Editing()) {
    const QString typed = toPlainText();
    if (!BeginChange()) {
      Link_.Reset();
      return;
    }
    if (toPlainText() != typed) {
      Showing_ = true;
      setPlainText(typed);
      Showing_ = false;
    }
  }
  Link_.Modified();
}

bool TDBMemo::BeginChange() {
  if (Link_.Editing() && Link_.CanModify()) return true;
  try {
    return Link_.CanModify() && Link_.Edit();
  } catch (...) {
    ReportException();
    return false;
  }
}

void TDBMemo::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && Link_.IsModified()) {
    Link_.Reset();
    event->accept();
    return;
  }
  if (KeyChangesText(*event, true) && !BeginChange()) {
    QApplication::beep();
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void TDBMemo::insertFromMimeData(const QMimeData* source) {
  // A paste or drop from the menu or the mouse: it must start the edit too.
  if (!BeginChange()) {
    QApplication::beep();
    return;
  }
  QPlainTextEdit::insertFromMimeData(source);
}

void TDBMemo::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  if (!Link_.IsModified()) return;
  try {
    Link_.UpdateRecord();
  } catch (...) {
    setFocus();
    ReportException();
  }
}

}  // namespace korvel::platform
