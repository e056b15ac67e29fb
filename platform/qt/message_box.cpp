/*
 * Turns a message kind and a button set into a QMessageBox, and the button that closes it back
 * into a TModalResult. ButtonMap ties the platform's buttons, Qt's standard buttons and the
 * results together, so adding buttons and reading the answer follow the same rows. MessageDlg only
 * supplies the caption; ShowMessageBox builds the box and then either shows it or hands it to the
 * process-wide answerer.
 */
#include "platform/qt/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <stdexcept>
#include <utility>

namespace korvel::platform {
namespace {

// Returned by reference, so SetMessageAnswerer assigns straight into the stored function. It
// starts empty, which tests as false and makes ShowMessageBox show its boxes.
TMessageAnswerer& Answerer() {
  static TMessageAnswerer answerer;
  return answerer;
}

// One row per button. A button without a row would never be added to a box, and ModalResultOf
// would give mrNone for it.
struct TButtonMap {
  TMsgDlgBtn button;
  QMessageBox::StandardButton standard;
  TModalResult result;
};

// In the order the buttons are added, which is also the order QMessageBox falls back on.
constexpr TButtonMap ButtonMap[] = {
    {mbYes, QMessageBox::Yes, mrYes},          {mbNo, QMessageBox::No, mrNo},
    {mbOK, QMessageBox::Ok, mrOk},             {mbCancel, QMessageBox::Cancel, mrCancel},
    {mbAbort, QMessageBox::Abort, mrAbort},    {mbRetry, QMessageBox::Retry, mrRetry},
    {mbIgnore, QMessageBox::Ignore, mrIgnore}, {mbYesToAll, QMessageBox::YesToAll, mrYesToAll},
    {mbNoToAll, QMessageBox::NoToAll, mrNoToAll},
};

QMessageBox::Icon IconOf(TMsgDlgType kind) {
  switch (kind) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    case mtCustom: break;
  }
  return QMessageBox::NoIcon;
}

// The null check matters because box.button() gives null for a button the box lacks. With an
// OK-only box and clicked null, the mbYes row would compare null with null and answer mrYes; with
// the check the result is mrNone.
TModalResult ResultOf(const QMessageBox& box, QAbstractButton* clicked) {
  for (const TButtonMap& entry : ButtonMap) {
    if (clicked != nullptr && box.button(entry.standard) == clicked) return entry.result;
  }
  return mrNone;
}

// No row carries mrNone, so an answer of mrNone never passes.
bool HasResult(const QMessageBox& box, TModalResult result) {
  for (const TButtonMap& entry : ButtonMap) {
    if (entry.result == result && box.button(entry.standard) != nullptr) return true;
  }
  return false;
}

}  // namespace

TModalResult ModalResultOf(TMsgDlgBtn button) {
  for (const TButtonMap& entry : ButtonMap) {
    if (entry.button == button) return entry.result;
  }
  return mrNone;
}

QString MessageCaption(TMsgDlgType kind) {
  switch (kind) {
    case mtWarning: return QStringLiteral("Предупреждение");
    case mtError: return QStringLiteral("Ошибка");
    case mtInformation: return QStringLiteral("Информация");
    case mtConfirmation: return QStringLiteral("Подтверждение");
    case mtCustom: break;
  }
  return {};
}

TModalResult MessageDlg(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) {
  return ShowMessageBox(text, MessageCaption(kind), kind, buttons);
}

TModalResult ShowMessageBox(const QString& text, const QString& caption, TMsgDlgType kind,
                            TMsgDlgButtons buttons) {
  // Done before the box is built, so that an answerer finds an OK button too; in a box without
  // buttons HasResult would reject whatever it answered.
  if (buttons.Empty()) buttons = {mbOK};
  // Centred over the window the user is working in, as a box of that window.
  QMessageBox box(IconOf(kind), caption, text, QMessageBox::NoButton, QApplication::activeWindow());
  // The table sets the order, not the caller: {mbNo, mbYes} still adds Yes before No.
  for (const TButtonMap& entry : ButtonMap) {
    if (buttons.Contains(entry.button)) box.addButton(entry.standard);
  }

  if (TMessageAnswerer answerer = Answerer()) {  // a copy: the answerer may replace itself
    const TModalResult answer = answerer(box);
    if (!HasResult(box, answer)) {
      throw std::logic_error("message box answered with a button it does not have: " +
                             std::to_string(static_cast<int>(answer)));
    }
    return answer;
  }
  box.exec();
  // Without an escape button the box cannot be closed but through a button.
  return ResultOf(box, box.clickedButton());
}

void SetMessageAnswerer(TMessageAnswerer answerer) { Answerer() = std::move(answerer); }

}  // namespace korvel::platform
