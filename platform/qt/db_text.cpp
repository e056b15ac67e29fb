#include "platform/qt/db_text.h"

#include "platform/core/field.h"
#include "platform/qt/application.h"
#include "platform/qt/data_control.h"

namespace korvel::platform {

TDBText::TDBText(QWidget* parent) : QLabel(parent) {
  // Field values are shown as they are, never read as rich text.
  setTextFormat(Qt::PlainText);
  Link_.OnDataChange = [this] { ShowField(); };
  Link_.OnActiveChange = [this] { ShowField(); };
}

TDBText::~TDBText() { Link_.OnDataChange = Link_.OnActiveChange = nullptr; }

void TDBText::ShowField() {
  TField* field = Link_.Field();
  if (!field) {
    setText({});
    return;
  }
  try {
    setText(ToQt(field->DisplayText()));
  } catch (...) {
    setText({});
    ReportException();
  }
}

}  // namespace korvel::platform
