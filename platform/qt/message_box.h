#pragma once
// Message boxes with an icon kind and a set of buttons, answering the button pressed. Their
// buttons speak the language of the translations the application loaded ("Да", "Нет", ...).

#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>

class QMessageBox;

namespace korvel::platform {

//! What a form or a message box was closed with. The numbers are the platform's own and stay
//! as they are: callers compare and store them.
enum TModalResult : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrNoToAll = 9,
  mrYesToAll = 10,
};

//! The icon kind of a message box; each but mtCustom has its own caption.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbNoToAll, mbYesToAll };

//! A set of message box buttons: `{mbYes, mbNo}`.
class TMsgDlgButtons {
public:
  constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn button : buttons) bits_ |= Bit(button);
  }
  constexpr bool Contains(TMsgDlgBtn button) const { return (bits_ & Bit(button)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }

private:
  static constexpr std::uint32_t Bit(TMsgDlgBtn button) { return 1u << static_cast<int>(button); }
  std::uint32_t bits_ = 0;
};

//! The result a button closes a box with.
TModalResult ModalResultOf(TMsgDlgBtn button);

//! Shows `text` with the icon and caption of `kind` and waits for a button; an empty button
//! set shows OK alone. REQUIRES: a running TApplication (or another QApplication).
TModalResult MessageDlg(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons);

//! As MessageDlg with a caption of the caller's; mtCustom shows no icon.
TModalResult ShowMessageBox(const QString& text, const QString& caption, TMsgDlgType kind,
                            TMsgDlgButtons buttons);

//! The caption MessageDlg gives a box of `kind` ("Подтверждение", ...); empty for mtCustom.
QString MessageCaption(TMsgDlgType kind);

//! Answers message boxes in place of a user, so that tests run without one: while set, every
//! box is built in full and handed to the answerer instead of being shown, and the answer is
//! its result. The answer must be one of the box's buttons (std::logic_error otherwise).
//! An empty answerer shows the boxes again. Process-wide; use from the GUI thread only.
using TMessageAnswerer = std::function<TModalResult(QMessageBox& box)>;
void SetMessageAnswerer(TMessageAnswerer answerer);

}  // namespace korvel::platform
