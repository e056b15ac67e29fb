#pragma once
// The dialog a session shows when a cursor needs the password of an encrypted table and the
// program left the session's OnPassword unassigned. The user adds passwords to (and removes
// them from) the session's list; the cursor then looks for the table's password again.

#include <QDialog>

#include <string>

class QGroupBox;
class QLineEdit;
class QPushButton;

namespace korvel::components {

class TKORVELSession;

class TKORVELPasswordDialog : public QDialog {
  Q_OBJECT

public:
  //! The dialog for `session`, which must outlive it; centred on the screen, the edit focused.
  explicit TKORVELPasswordDialog(TKORVELSession& session, QWidget* parent = nullptr);

  TKORVELSession& Session() const { return Session_; }
  //! Whether a password was added with AddButton since the dialog was made.
  bool PasswordAdded() const { return PasswordAdded_; }

  QGroupBox* GroupBox1() const { return GroupBox1_; }
  QLineEdit* Edit() const { return Edit_; }
  QPushButton* AddButton() const { return AddButton_; }
  QPushButton* RemoveButton() const { return RemoveButton_; }
  QPushButton* RemoveAllButton() const { return RemoveAllButton_; }
  QPushButton* OKButton() const { return OKButton_; }
  QPushButton* CancelButton() const { return CancelButton_; }

private:
  void EditChange();
  void AddButtonClick();
  void RemoveButtonClick();
  void RemoveAllButtonClick();
  void OKButtonClick();
  //! The edit's text in the engine's code page; a character it cannot hold raises.
  std::string EditText() const;

  TKORVELSession& Session_;
  bool PasswordAdded_ = false;
  QGroupBox* GroupBox1_;
  QLineEdit* Edit_;
  QPushButton* AddButton_;
  QPushButton* RemoveButton_;
  QPushButton* RemoveAllButton_;
  QPushButton* OKButton_;
  QPushButton* CancelButton_;
};

//! Shows the password dialog for `session` modally; true exactly when it was closed with OK.
//! False at once without a running application or off its thread: there is no one to ask.
bool ShowPasswordDialog(TKORVELSession& session);

//! Makes ShowPasswordDialog the prompt of every session without OnPassword (SetPasswordPrompt).
void InstallPasswordDialog();

}  // namespace korvel::components
