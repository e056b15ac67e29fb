/*
 * Binds a check box to one field through Link_, whose callbacks drive both directions. When the
 * link reports a change, ShowField turns the field's text into checked, unchecked or grey. A click
 * comes in through nextCheckState, which must get the dataset into edit mode before it changes the
 * box; WriteField then turns the box's state back into text.
 */
#include "platform/qt/db_check_box.h"

#include <QApplication>
#include <QKeyEvent>

#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/data_control.h"

namespace korvel::platform {
namespace {

// True when text is one of values (";"-separated), without regard to letter case.
bool IsOneOf(const QString& text, const std::string& values) {
  // Entries are compared whole and untrimmed: "Yes; Y" holds "Yes" and " Y", so the text "Y" does
  // not match it.
  for (const QString& value : ToQt(values).split(QLatin1Char(';')))
    if (value.compare(text, Qt::CaseInsensitive) == 0) return true;
  return false;
}

QString FirstOf(const std::string& values) { return ToQt(values).section(QLatin1Char(';'), 0, 0); }

}  // namespace

TDBCheckBox::TDBCheckBox(QWidget* parent) : TDBCheckBox(QString(), parent) {}

TDBCheckBox::TDBCheckBox(const QString& caption, QWidget* parent) : QCheckBox(caption, parent) {
  Link_.OnDataChange = [this] { ShowField(); };
  Link_.OnActiveChange = [this] { ShowField(); };
  Link_.OnUpdateData = [this] { WriteField(); };
  Link_.OnFocus = [this] { setFocus(); };
  ShowField();
}

TDBCheckBox::~TDBCheckBox() {
  Link_.OnDataChange = Link_.OnActiveChange = Link_.OnUpdateData = Link_.OnFocus = nullptr;
}

void TDBCheckBox::SetValueChecked(const std::string& values) {
  ValueChecked_ = values;
  ShowField();
}

void TDBCheckBox::SetValueUnchecked(const std::string& values) {
  ValueUnchecked_ = values;
  ShowField();
}

void TDBCheckBox::ShowField() {
  Qt::CheckState state = Qt::Unchecked;
  try {
    if (TField* field = Link_.Field()) {
      const QString text = field->IsNull() ? QString() : ToQt(field->Text());
      if (field->IsNull()) state = Qt::PartiallyChecked;
      else if (IsOneOf(text, ValueChecked_)) state = Qt::Checked;
      else if (IsOneOf(text, ValueUnchecked_)) state = Qt::Unchecked;
      else state = Qt::PartiallyChecked;
    }
  } catch (...) {
    ReportException();
  }
  setTristate(state == Qt::PartiallyChecked);
  setCheckState(state);
}

void TDBCheckBox::WriteField() {
  const QString value = FirstOf(checkState() == Qt::Checked ? ValueChecked_ : ValueUnchecked_);
  Link_.Field()->SetText(FromQt(value));
}

void TDBCheckBox::nextCheckState() {
  try {
    // CanModify is asked first, so a refused click starts no edit. The new state is worked out
    // after Edit, because starting an edit can show the field again and change the box.
    if (!Link_.CanModify() || !Link_.Edit()) {
      QApplication::beep();
      return;
    }
    // A greyed box becomes checked; otherwise the state flips. The user never greys it.
    const Qt::CheckState next = checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    setTristate(false);
    setCheckState(next);
    Link_.Modified();
    Link_.UpdateRecord();
  } catch (...) {
    // The box may already show the new state when the write fails, so it goes back to what the
    // field holds before the error is reported.
    ShowField();
    ReportException();
  }
}

void TDBCheckBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && Link_.IsModified()) {
    Link_.Reset();
    event->accept();
    return;
  }
  QCheckBox::keyPressEvent(event);
}

}  // namespace korvel::platform
