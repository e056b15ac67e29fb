/*
 * Lets the user edit a session's password list from a small modal dialog. The buttons pass the
 * edit's text, converted to the program's code page, straight to the session, so changes take
 * effect at once and Cancel does not undo them. EditChange keeps the buttons in step with the text
 * and with PasswordAdded_. ShowPasswordDialog runs the dialog and returns whether OK closed it;
 * InstallPasswordDialog registers that function as the sessions' prompt.
 */
#include "components/qt/password_dialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QThread>

#include "components/session.h"
#include "components/text_codec.h"
#include "platform/qt/application.h"

namespace korvel::components {
namespace {

// Masks with "*" whatever the style would draw for a password character.
class TStarStyle : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

constexpr int EditHeight = 21;

// Runs a button's handler so that its failure is shown to the user and stays out of Qt.
template <class Handler>
auto Reporting(Handler handler) {
  // The handler is copied into the returned slot, which outlives this call. Qt does not support
  // exceptions passing through its signal delivery, so none may leave the slot.
  return [handler] {
    try {
      handler();
    } catch (...) {
      platform::ReportException();
    }
  };
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, const QRect& geometry) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

}  // namespace

TKORVELPasswordDialog::TKORVELPasswordDialog(TKORVELSession& session, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Session_(session) {
  setObjectName(QStringLiteral("KORVELPasswordDialog"));
  setWindowTitle(QStringLiteral("Enter password"));
  setFixedSize(273, 132);

  GroupBox1_ = new QGroupBox(QStringLiteral("Password"), this);
  GroupBox1_->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1_->setGeometry(8, 8, 257, 81);

  Edit_ = new QLineEdit(GroupBox1_);
  Edit_->setObjectName(QStringLiteral("Edit"));
  Edit_->setGeometry(16, 18, 225, EditHeight);
  auto* stars = new TStarStyle;
  stars->setParent(Edit_);  // QWidget::setStyle does not take the style over
  Edit_->setStyle(stars);
  Edit_->setEchoMode(QLineEdit::Password);

  AddButton_ = MakeButton(GroupBox1_, "AddButton", QStringLiteral("&Add"), {16, 46, 65, 25});
  RemoveButton_ = MakeButton(GroupBox1_, "RemoveButton", QStringLiteral("&Remove"), {88, 46, 65, 25});
  RemoveAllButton_ = MakeButton(GroupBox1_, "RemoveAllButton", QStringLiteral("Re&move all"), {160, 46, 81, 25});
  OKButton_ = MakeButton(this, "OKButton", QStringLiteral("&OK"), {109, 98, 75, 25});
  CancelButton_ = MakeButton(this, "CancelButton", QStringLiteral("Cancel"), {190, 98, 75, 25});
  OKButton_->setDefault(true);
  // Matches the empty edit, because textChanged has not fired yet. Remove all needs no text and
  // stays enabled.
  AddButton_->setEnabled(false);
  RemoveButton_->setEnabled(false);
  OKButton_->setEnabled(false);

  setTabOrder(Edit_, AddButton_);
  setTabOrder(AddButton_, RemoveButton_);
  setTabOrder(RemoveButton_, RemoveAllButton_);
  setTabOrder(RemoveAllButton_, OKButton_);
  setTabOrder(OKButton_, CancelButton_);

  connect(Edit_, &QLineEdit::textChanged, this, [this] { EditChange(); });
  connect(AddButton_, &QPushButton::clicked, this, Reporting([this] { AddButtonClick(); }));
  connect(RemoveButton_, &QPushButton::clicked, this, Reporting([this] { RemoveButtonClick(); }));
  connect(RemoveAllButton_, &QPushButton::clicked, this, Reporting([this] { RemoveAllButtonClick(); }));
  connect(OKButton_, &QPushButton::clicked, this, Reporting([this] { OKButtonClick(); }));
  // Escape and the window's close button end the dialog the same way.
  connect(CancelButton_, &QPushButton::clicked, this, &QDialog::reject);

  // Centre minus half the dialog gives the top left corner: on a 1920 by 1080 area at the origin,
  // (959, 539) - (136, 65) = (823, 474).
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
  Edit_->setFocus();
}

std::string TKORVELPasswordDialog::EditText() const {
  // Passwords are compared byte for byte with the ones tables keep, which are in the
  // program's code page like every text without a locale of its own.
  try {
    return TTextCodec::ForLocale(0, 0).FromUtf8(Edit_->text().toStdString());
  } catch (const ETextConversionError& error) {
    // Raised again with a prefix that tells the user which text failed; the code page is carried
    // over.
    throw ETextConversionError(std::string("Password: ") + error.what(), {}, error.CodePage());
  }
}

void TKORVELPasswordDialog::EditChange() {
  const bool hasText = !Edit_->text().isEmpty();
  AddButton_->setEnabled(hasText);
  RemoveButton_->setEnabled(hasText);
  // After an add the edit is empty, yet OK must stay available to finish the dialog.
  OKButton_->setEnabled(hasText || PasswordAdded_);
}

void TKORVELPasswordDialog::AddButtonClick() {
  Session_.AddPassword(EditText());
  // Must precede clear(), which emits textChanged and so runs EditChange at once; with the flag
  // still false, OK would be disabled. If AddPassword raises, neither the flag nor the text
  // changes.
  PasswordAdded_ = true;
  Edit_->clear();
  Edit_->setFocus();
}

void TKORVELPasswordDialog::RemoveButtonClick() {
  Session_.RemovePassword(EditText());
  Edit_->clear();
  Edit_->setFocus();
}

void TKORVELPasswordDialog::RemoveAllButtonClick() {
  Session_.RemoveAllPasswords();
  Edit_->setFocus();
}

void TKORVELPasswordDialog::OKButtonClick() {
  // Comes before accept(), so a text that cannot be converted leaves the dialog open for
  // correction.
  Session_.AddPassword(EditText());  // an empty text adds nothing
  accept();
}

bool ShowPasswordDialog(TKORVELSession& session) {
  QCoreApplication* app = QCoreApplication::instance();
  // The cast gives null both for no application and for one without widgets, and the test stops
  // there before app is dereferenced. Widgets may be used on the application's thread alone.
  if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread()) return false;
  TKORVELPasswordDialog dialog(session);
  return dialog.exec() == QDialog::Accepted;
}

void InstallPasswordDialog() { SetPasswordPrompt(ShowPasswordDialog); }

}  // namespace korvel::components
