// The password dialog driven as a user drives it, on the offscreen platform; its picture is
// saved as password_dialog.png beside the test program for a visual check.
#include "components/qt/password_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "components/components_fixture.h"
#include "components/session.h"
#include "platform/qt/application.h"
#include "platform/qt/message_box.h"
#include "platform/qt/widget_png.h"

namespace korvel::components {
namespace {

using ::testing::ElementsAre;
using testing::EngineCodeOf;

// Runs a real application and session for each test and plays the user from a timer.
// ShowPasswordDialog returns only when its dialog is closed, so a test cannot act after the call;
// the functions given to WhenShown are queued beforehand, and Watch runs them from inside the
// dialog's own event loop.
class PasswordDialogTest : public testing::ComponentsTest {
protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    app_ = std::make_unique<platform::TApplication>(argc_, argv_);
    // Boxes are answered with mrOk at once and only their texts are kept, so a refusal inside the
    // dialog neither blocks the test nor goes unseen.
    platform::SetMessageAnswerer([this](QMessageBox& box) {
      Shown.push_back(box.text());
      return platform::mrOk;
    });
    Session = platform::MakeComponent<TKORVELSession>();
    Session->SetSessionName("Work");
  }
  void TearDown() override {
    SetPasswordPrompt(nullptr);
    // The session goes while the application still exists, and the answerer, which captures this
    // fixture, is taken out before the fixture is destroyed.
    Session.reset();
    platform::SetMessageAnswerer({});
    app_.reset();
    ComponentsTest::TearDown();
  }

  //! Each time a password dialog is shown modally, the next of `users` acts in it (and must
  //! close it); a dialog shown with none left is cancelled. Dialogs counts the dialogs seen.
  void WhenShown(std::vector<std::function<void(TKORVELPasswordDialog&)>> users) {
    Users = std::move(users);
    // Dialogs is left as it is, so a test with two rounds sees their sum unless it sets the count
    // to zero itself.
    NextUser = 0;
    // A new generation retires the watcher of an earlier call, which finds another number at its
    // next tick and does not re-arm. Two watchers would compete for the same users.
    Watch(++Generation);
  }

  //! ShowPasswordDialog with the users of WhenShown acting in it.
  bool Show(std::vector<std::function<void(TKORVELPasswordDialog&)>> users) {
    WhenShown(std::move(users));
    return ShowPasswordDialog(*Session);
  }

  //! Opens the encrypted ITEMS of Dir through the session; the engine error code of the open.
  TEngineErrorCode OpenItems() {
    // Opened and closed anew in each call, so a password that still works in a second call must
    // have been kept by the session.
    TKORVELDatabase* database = Session->OpenDatabase(Dir);
    // Declared before the cursor, so that the cursor is destroyed while the session is still
    // locked.
    TSessionLockGuard guard(*Session);
    index::TDataCursor cursor(*database->DirectoryHandle());
    cursor.SetTableName("ITEMS");
    cursor.SetPasswordCallback(Session->PasswordCallback());
    // A refused open comes back as its code instead of an exception, so the closing steps below
    // still run; a successful one gives KORVEL_NONE.
    const TEngineErrorCode code = EngineCodeOf([&] { cursor.Open(); });
    cursor.Close();
    Session->CloseDatabase(database);
    return code;
  }

  //! One key per character, whatever the script (QTest's keyClicks knows only ASCII).
  static void Type(TKORVELPasswordDialog& dialog, const QString& text) {
    // The key code is that of the upper case and the character itself travels as the text: 's' is
    // sent as key 0x53 with the text "s". The edit inserts the text, so letters without a Qt key
    // constant work too.
    for (QChar ch : text)
      QTest::sendKeyEvent(QTest::Click, dialog.Edit(), static_cast<Qt::Key>(ch.toUpper().unicode()), QString(ch),
                          Qt::NoModifier);
  }
  // Static, like Type, so that user functions without a capture can call it.
  static void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  platform::TComponentPtr<TKORVELSession> Session;
  std::vector<QString> Shown;  // the texts of the message boxes shown
  int Dialogs = 0;

private:
  void Watch(int generation) {
    // Polls every 5 ms, one shot at a time. app_ is the context object, so a shot still pending
    // when the application is destroyed does not run.
    QTimer::singleShot(5, app_.get(), [this, generation] {
      if (generation != Generation) return;  // a later WhenShown watches now
      auto* dialog = dynamic_cast<TKORVELPasswordDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible() || dialog == Acted) {
        Watch(generation);
        return;
      }
      // Marked before the user acts, so that a dialog on its way out is neither handed to the next
      // user nor counted twice.
      Acted = dialog;
      ++Dialogs;
      // Without the reject for a dialog that has no user left, an unexpected one would hold the
      // test forever.
      if (NextUser < Users.size())
        Users[NextUser++](*dialog);
      else
        dialog->reject();
      // A dialog that stayed open keeps being watched; the next one gets the next user.
      if (dialog->isVisible()) Acted = nullptr;
      // Re-armed only after the user has returned, so a user that processes events itself, as with
      // qWaitForWindowActive, cannot have the next one start inside it.
      Watch(generation);
    });
  }

  // Static storage, because QApplication goes on referring to argc and argv for as long as it
  // lives.
  static inline char name_[] = "components_qt_tests";
  static inline char* argv_[] = {name_, nullptr};
  static inline int argc_ = 1;
  std::unique_ptr<platform::TApplication> app_;
  std::vector<std::function<void(TKORVELPasswordDialog&)>> Users;
  // A plain pointer could match a new dialog allocated at the old one's address, and that dialog
  // would be skipped.
  QPointer<TKORVELPasswordDialog> Acted;  // null again once that dialog is gone
  int Generation = 0;
  std::size_t NextUser = 0;
};

TEST_F(PasswordDialogTest, TheDialogHasItsControlsWhereTheyBelongWithTheirCaptions) {
  TKORVELPasswordDialog dialog(*Session);
  EXPECT_EQ(dialog.objectName(), "KORVELPasswordDialog");
  EXPECT_EQ(dialog.windowTitle(), "Enter password");
  EXPECT_EQ(dialog.size(), QSize(273, 132));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());  // a dialog border: not resizable
  EXPECT_EQ(&dialog.Session(), Session.get());
  EXPECT_FALSE(dialog.PasswordAdded());
  const QPoint centre = dialog.screen()->availableGeometry().center();
  // QRect rounds its centre to whole pixels, so the two may differ by one in each direction.
  EXPECT_LE((dialog.geometry().center() - centre).manhattanLength(), 2);

  EXPECT_EQ(dialog.GroupBox1()->objectName(), "GroupBox1");
  EXPECT_EQ(dialog.GroupBox1()->title(), "Password");
  EXPECT_EQ(dialog.GroupBox1()->geometry(), QRect(8, 8, 257, 81));
  QLineEdit* edit = dialog.Edit();
  EXPECT_EQ(edit->objectName(), "Edit");
  EXPECT_EQ(edit->parentWidget(), dialog.GroupBox1());
  EXPECT_EQ(edit->pos(), QPoint(16, 18));
  EXPECT_EQ(edit->width(), 225);
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), '*');
  // The dialog is not shown yet, so this is the widget that will get the focus on activation;
  // QApplication::focusWidget could not tell.
  EXPECT_EQ(dialog.focusWidget(), edit);

  // Positions are relative to the parent. In the group box "Re&move all" ends at 160 + 81 = 241,
  // as the edit does at 16 + 225; in the dialog Cancel ends at 190 + 75 = 265, as the group box
  // does at 8 + 257.
  struct Case {
    QPushButton* button;
    const char* name;
    QWidget* parent;
    QRect geometry;
    const char* caption;
    bool enabled;
  } cases[] = {
      {dialog.AddButton(), "AddButton", dialog.GroupBox1(), {16, 46, 65, 25}, "&Add", false},
      {dialog.RemoveButton(), "RemoveButton", dialog.GroupBox1(), {88, 46, 65, 25}, "&Remove", false},
      {dialog.RemoveAllButton(), "RemoveAllButton", dialog.GroupBox1(), {160, 46, 81, 25}, "Re&move all", true},
      {dialog.OKButton(), "OKButton", &dialog, {109, 98, 75, 25}, "&OK", false},
      {dialog.CancelButton(), "CancelButton", &dialog, {190, 98, 75, 25}, "Cancel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.button->objectName(), c.name);
    EXPECT_EQ(c.button->parentWidget(), c.parent);
    EXPECT_EQ(c.button->geometry(), c.geometry);
    EXPECT_EQ(c.button->text(), c.caption);
    EXPECT_EQ(c.button->isEnabled(), c.enabled);
    EXPECT_EQ(c.button->isDefault(), c.button == dialog.OKButton());
  }

  std::vector<QWidget*> tabOrder;
  QWidget* widget = edit;
  // The focus chain is a ring that also passes widgets Tab does not stop at, hence the filter.
  // Disabled buttons are listed too, since disabling leaves the focus policy alone. The limit
  // stops a ring that keeps yielding tab stops without coming back to the edit.
  do {
    if (widget->focusPolicy() & Qt::TabFocus) tabOrder.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != edit && tabOrder.size() < 20);
  EXPECT_THAT(tabOrder, ElementsAre(edit, dialog.AddButton(), dialog.RemoveButton(), dialog.RemoveAllButton(),
                                    dialog.OKButton(), dialog.CancelButton()));

  dialog.show();
  Type(dialog, "Secret");
  platform::SaveWidgetPng(dialog, QDir::current().filePath(QStringLiteral("password_dialog.png")));
}

// Add and Remove need text in the edit, OK needs text or an earlier Add, and Remove all needs
// neither.
TEST_F(PasswordDialogTest, TheButtonsFollowTheEditAndWorkOnTheSessionsList) {
  TKORVELPasswordDialog dialog(*Session);
  dialog.show();
  Type(dialog, "Secret");
  EXPECT_EQ(dialog.Edit()->text(), "Secret");
  EXPECT_TRUE(dialog.AddButton()->isEnabled());
  EXPECT_TRUE(dialog.RemoveButton()->isEnabled());
  EXPECT_TRUE(dialog.OKButton()->isEnabled());
  dialog.Edit()->clear();
  EXPECT_FALSE(dialog.AddButton()->isEnabled());
  EXPECT_FALSE(dialog.RemoveButton()->isEnabled());
  EXPECT_FALSE(dialog.OKButton()->isEnabled());

  Type(dialog, "Secret");
  Click(dialog.AddButton());
  EXPECT_TRUE(Session->HasPassword("Secret"));
  EXPECT_TRUE(dialog.PasswordAdded());
  EXPECT_EQ(dialog.Edit()->text(), "");
  EXPECT_EQ(dialog.focusWidget(), dialog.Edit());
  EXPECT_FALSE(dialog.AddButton()->isEnabled());
  EXPECT_FALSE(dialog.RemoveButton()->isEnabled());
  EXPECT_TRUE(dialog.OKButton()->isEnabled());  // a password was added: OK may end it

  Type(dialog, "Other");
  Click(dialog.AddButton());
  Type(dialog, "Secret");
  Click(dialog.RemoveButton());
  EXPECT_FALSE(Session->HasPassword("Secret"));
  EXPECT_TRUE(Session->HasPassword("Other"));
  EXPECT_EQ(dialog.Edit()->text(), "");
  EXPECT_TRUE(dialog.OKButton()->isEnabled());

  Type(dialog, "x");
  Click(dialog.RemoveAllButton());
  EXPECT_FALSE(Session->HasPassword("Other"));
  EXPECT_EQ(dialog.Edit()->text(), "x");  // kept: only Add and Remove clear it
  EXPECT_EQ(dialog.focusWidget(), dialog.Edit());
  EXPECT_TRUE(dialog.isVisible());
  // No box appeared, so the removals take effect without asking for confirmation.
  EXPECT_TRUE(Shown.empty());
}

TEST_F(PasswordDialogTest, OKAddsTheTypedPasswordAndEnterPressesIt) {
  EXPECT_TRUE(Show({[](TKORVELPasswordDialog& dialog) {
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_EQ(QApplication::focusWidget(), dialog.Edit());
    EXPECT_TRUE(dialog.isModal());
    Type(dialog, "Secret");
    Click(dialog.OKButton());
  }}));
  EXPECT_TRUE(Session->HasPassword("Secret"));

  // Emptied so that the second round can pass only through what Return does in its own dialog.
  Session->RemoveAllPasswords();
  EXPECT_TRUE(Show({[](TKORVELPasswordDialog& dialog) {
    QTest::keyClick(dialog.Edit(), Qt::Key_Return);  // OK is disabled: nothing happens
    EXPECT_TRUE(dialog.isVisible());
    Type(dialog, "Secret");
    QTest::keyClick(dialog.Edit(), Qt::Key_Return);
  }}));
  EXPECT_TRUE(Session->HasPassword("Secret"));
  EXPECT_EQ(Dialogs, 2);
}

TEST_F(PasswordDialogTest, TwoPasswordsAddedThenOKWithAnEmptyEditAnswerTrueAndAddNothingMore) {
  EXPECT_TRUE(Show({[](TKORVELPasswordDialog& dialog) {
    Type(dialog, "One");
    Click(dialog.AddButton());
    Type(dialog, "Two");
    Click(dialog.AddButton());
    // A failed ASSERT leaves only this lambda, with the dialog still open. Watch then finds no
    // user left and rejects the dialog, so Show answers false instead of hanging.
    ASSERT_EQ(dialog.Edit()->text(), "");
    Click(dialog.OKButton());
  }}));
  EXPECT_TRUE(Session->HasPassword("One"));
  EXPECT_TRUE(Session->HasPassword("Two"));
  EXPECT_FALSE(Session->HasPassword(""));
}

// Add changes the session's list at once, so leaving the dialog does not undo it, while text that
// was only typed is dropped.
TEST_F(PasswordDialogTest, CancelOrEscapeAfterAddingKeepsThePasswordsButAnswersFalse) {
  EXPECT_FALSE(Show({[](TKORVELPasswordDialog& dialog) {
    Type(dialog, "One");
    Click(dialog.AddButton());
    Type(dialog, "Typed");
    Click(dialog.CancelButton());
  }}));
  EXPECT_TRUE(Session->HasPassword("One"));
  EXPECT_FALSE(Session->HasPassword("Typed"));

  EXPECT_FALSE(Show({[](TKORVELPasswordDialog& dialog) {
    Type(dialog, "Two");
    Click(dialog.AddButton());
    QTest::keyClick(dialog.Edit(), Qt::Key_Escape);
  }}));
  EXPECT_TRUE(Session->HasPassword("Two"));
}

TEST_F(PasswordDialogTest, APasswordIsKeptInTheProgramsCodePageAndACharacterOutsideItIsRefused) {
  EXPECT_TRUE(Show({[](TKORVELPasswordDialog& dialog) {
    Type(dialog, QStringLiteral("Пароль"));
    Click(dialog.AddButton());
    Type(dialog, QStringLiteral("密码"));
    Click(dialog.AddButton());  // refused: the dialog stays as it was
    EXPECT_EQ(dialog.Edit()->text(), QStringLiteral("密码"));
    Click(dialog.OKButton());  // refused as well
    EXPECT_TRUE(dialog.isVisible());
    dialog.Edit()->clear();
    // With the edit empty, OK is enabled only because the first Add went through.
    Click(dialog.OKButton());
  }}));
  // One byte per letter: П is CF, а E0, р F0, о EE, л EB, ь FC.
  EXPECT_TRUE(Session->HasPassword("\xCF\xE0\xF0\xEE\xEB\xFC"));  // windows-1251
  // One box from Add and one from OK. An ASSERT, because the next line needs the first entry to
  // exist.
  ASSERT_EQ(Shown.size(), 2u);
  EXPECT_EQ(Shown[0].toStdString(), "Password: the character '密' (U+5BC6) cannot be stored in the code page windows-1251");
}

TEST_F(PasswordDialogTest, OffTheApplicationsThreadNoDialogIsShown) {
  // Starts as true, so the false expected below must come from the call.
  bool answer = true;
  std::thread([&] { answer = ShowPasswordDialog(*Session); }).join();
  EXPECT_FALSE(answer);
}

// The session's prompt for an encrypted table's cursor, when OnPassword is not assigned.
class PasswordDialogTableTest : public PasswordDialogTest {
protected:
  // The table's password is "Secret" in exactly that case; a test below has "secret" refused.
  void SetUp() override {
    PasswordDialogTest::SetUp();
    CreateItems(Dir, 1, true);
    InstallPasswordDialog();
  }
};

TEST_F(PasswordDialogTableTest, TheTablesPasswordTypedInTheDialogOpensTheTable) {
  WhenShown({[](TKORVELPasswordDialog& dialog) {
    Type(dialog, "Secret");
    Click(dialog.OKButton());
  }});
  EXPECT_EQ(OpenItems(), KORVEL_NONE);
  EXPECT_EQ(Dialogs, 1);
  EXPECT_EQ(OpenItems(), KORVEL_NONE);  // the session keeps the password: no second question
  // No user is left for a second dialog, so one would be cancelled and counted here.
  EXPECT_EQ(Dialogs, 1);
}

TEST_F(PasswordDialogTableTest, CancelLeavesTheTableClosedAndAWrongPasswordAsksAgain) {
  WhenShown({[](TKORVELPasswordDialog& dialog) { Click(dialog.CancelButton()); }});
  EXPECT_EQ(OpenItems(), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Dialogs, 1);

  Dialogs = 0;
  // OK adds the password and answers true without knowing whether it fits the table. The open
  // tries it, is refused and asks again, and Cancel then ends the asking.
  WhenShown({[](TKORVELPasswordDialog& dialog) {
               Type(dialog, "secret");
               Click(dialog.OKButton());
             },
             [](TKORVELPasswordDialog& dialog) { Click(dialog.CancelButton()); }});
  EXPECT_EQ(OpenItems(), KORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Dialogs, 2);
  // Added by OK in the first dialog; the later Cancel does not take it back.
  EXPECT_TRUE(Session->HasPassword("secret"));
}

TEST_F(PasswordDialogTableTest, OnPasswordAnswersInsteadOfTheDialog) {
  Session->OnPassword = [](TKORVELSession& sender, bool& continue_) {
    sender.AddPassword("Secret");
    continue_ = true;
  };
  // Watches with no users, so a dialog shown against expectation would be cancelled and counted
  // instead of staying open.
  WhenShown({});
  EXPECT_EQ(OpenItems(), KORVEL_NONE);
  EXPECT_EQ(Dialogs, 0);
}

}  // namespace
}  // namespace korvel::components
