/*
 * Checks MessageDlg in two ways. The first tests let the fixture's answerer reply from answers_
 * and record each box in shown_, so nothing waits for a user. The last test removes the answerer
 * and works the real modal box from a timer event, since MessageDlg returns only once that box is
 * closed.
 */
#include "platform/qt/message_box.h"

#include "platform_qt/qt_fixture.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <stdexcept>

namespace korvel::platform {
namespace {

using MessageBoxTest = QtTest;

TEST_F(MessageBoxTest, EachKindHasItsIconCaptionAndRussianButtons) {
  struct Case {
    TMsgDlgType kind;
    TMsgDlgButtons buttons;
    TModalResult answer;
    QMessageBox::Icon icon;
    QString caption;
    QStringList texts;
  } cases[] = {
      {mtConfirmation, {mbYes, mbNo}, mrYes, QMessageBox::Question, "Подтверждение", {"Да", "Нет"}},
      {mtConfirmation, {mbYes, mbNo}, mrNo, QMessageBox::Question, "Подтверждение", {"Да", "Нет"}},
      {mtInformation, {mbOK}, mrOk, QMessageBox::Information, "Информация", {"OK"}},
      {mtWarning, {mbOK, mbCancel}, mrCancel, QMessageBox::Warning, "Предупреждение", {"OK", "Отмена"}},
      {mtError, {}, mrOk, QMessageBox::Critical, "Ошибка", {"OK"}},  // no buttons: OK
      {mtConfirmation, {mbYes, mbNo, mbCancel}, mrCancel, QMessageBox::Question, "Подтверждение",
       {"Да", "Нет", "Отмена"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption.toStdString() + " " + c.texts.join(' ').toStdString());
    // Both are reset for each case, so the size check below counts only the box of this call.
    shown_.clear();
    answers_ = {c.answer};
    EXPECT_EQ(MessageDlg(QStringLiteral("Удалить запись?"), c.kind, c.buttons), c.answer);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].text, QStringLiteral("Удалить запись?"));
    EXPECT_EQ(shown_[0].icon, c.icon);
    EXPECT_EQ(shown_[0].caption, c.caption);
    QStringList texts = shown_[0].buttons;  // their order on screen is the style's
    texts.sort();
    QStringList expected = c.texts;
    expected.sort();
    EXPECT_EQ(texts, expected);
  }
}

TEST_F(MessageBoxTest, AnAnswerThatIsNoButtonOfTheBoxIsRefused) {
  // The fixture also replies mrOk when answers_ is empty, so a box without an OK button needs its
  // answer queued beforehand.
  answers_ = {mrOk};
  EXPECT_THROW(MessageDlg(QStringLiteral("Удалить запись?"), mtConfirmation, {mbYes, mbNo}),
               std::logic_error);
}

// The real box, answered by pressing its buttons and keys as a user would.
TEST_F(MessageBoxTest, TheShownBoxAnswersTheButtonPressed) {
  SetMessageAnswerer({});
  struct Case {
    const char* press;  // a button's text, or "Escape"
    TMsgDlgButtons buttons;
    TModalResult expected;
  } cases[] = {
      {"Да", {mbYes, mbNo}, mrYes},
      {"Нет", {mbYes, mbNo}, mrNo},
      {"Escape", {mbYes, mbNo}, mrNo},  // Esc is "No" where there is no "Cancel"
      {"Escape", {mbOK}, mrOk},
      {"Отмена", {mbOK, mbCancel}, mrCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    bool pressed = false;
    // Queued before MessageDlg blocks, so it runs inside the box's own event loop. The captured
    // references stay valid because that call returns within the same pass of the loop.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A failed ASSERT leaves only this lambda, not the test; `pressed` then stays false and is
      // checked after the call.
      ASSERT_NE(box, nullptr);
      pressed = true;
      if (QString(c.press) == "Escape") {
        QTest::keyClick(box, Qt::Key_Escape);
        return;
      }
      for (QAbstractButton* button : box->buttons()) {
        // The text may carry the "&" of a shortcut, which would spoil the comparison.
        if (button->text().remove('&') == QString(c.press)) {
          QTest::mouseClick(button, Qt::LeftButton);
          return;
        }
      }
      ADD_FAILURE() << "no such button";
      // Closes the box after the failure; otherwise MessageDlg would go on waiting.
      box->reject();
    });
    EXPECT_EQ(MessageDlg(QStringLiteral("Удалить запись?"), mtConfirmation, c.buttons), c.expected);
    EXPECT_TRUE(pressed);
  }
}

}  // namespace
}  // namespace korvel::platform
