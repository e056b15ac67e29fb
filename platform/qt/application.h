#pragma once
// The application object: Qt's application with the program's title, Russian standard dialog
// buttons, forms created in order (the first is the main window, whose closing ends the
// program) and the report of exceptions that no handler caught.

#include "platform/qt/message_box.h"

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <QWidget>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::platform {

class TApplication : public QApplication {
public:
  //! REQUIRES: argc and argv outlive the application (Qt keeps them); one application at a time.
  TApplication(int& argc, char** argv);
  //! Destroys the forms that are left, the last created first.
  ~TApplication() override;

  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  //! The caption of the application's own message boxes; the program file's name until set.
  const QString& Title() const { return title_; }
  void SetTitle(const QString& title) { title_ = title; }

  //! Whether Qt's Russian translations were found; without them the buttons speak English.
  bool TranslationsLoaded() const { return translationsLoaded_; }

  //! Creates a form (or a data module: any class) owned by the application and stores it in
  //! `reference`. A form is a window, hidden until shown; the first form created is the main
  //! window. If the constructor throws, nothing is kept and `reference` is left as it was.
  template <class T, class... Args>
  T& CreateForm(T*& reference, Args&&... args) {
    owned_.reserve(owned_.size() + 1);  // so that adopting cannot fail once it is made
    auto created = std::make_unique<T>(std::forward<Args>(args)...);
    T& form = *created;
    if constexpr (std::is_base_of_v<QObject, T>) {
      Adopt(static_cast<QObject*>(created.release()));
    } else {
      Adopt([owned = std::shared_ptr<T>(std::move(created))]() mutable { owned.reset(); });
    }
    reference = &form;
    return form;
  }

  //! The first form created, or null (also once it has been destroyed).
  QWidget* MainForm() const { return mainForm_; }

  //! Shows the main window and runs the message loop until it closes or Terminate is called.
  //! Returns at once when there is no main window or the application has been terminated.
  void Run();
  //! Ends the message loop (every nested loop as well); Run then returns.
  void Terminate();
  bool Terminated() const { return terminated_; }

  //! Runs the program's start-up (typically: create the forms, then Run). An exception that
  //! escapes it is reported as HandleException does. Returns the exit status: 0, or 1 after
  //! an exception.
  int RunGuarded(const std::function<void()>& startup);

  //! Shows the exception's text in an error box captioned with the Title, and returns.
  void HandleException(std::exception_ptr error);

  //! A message box captioned `caption`, or the Title when `caption` is empty.
  TModalResult MessageBox(const QString& text, const QString& caption, TMsgDlgType kind,
                          TMsgDlgButtons buttons);

  //! Delivers every event; an exception escaping its handler is reported and the program
  //! goes on. Also ends the program when the main window accepts being closed.
  bool notify(QObject* receiver, QEvent* event) override;

private:
  void Adopt(QObject* form);
  void Adopt(std::function<void()> destroy);

  QString title_;
  QTranslator translator_;
  bool translationsLoaded_ = false;
  bool terminated_ = false;
  bool mainFormChosen_ = false;
  QPointer<QWidget> mainForm_;
  // Each entry frees one created form or data module, unless Qt already has.
  std::vector<std::function<void()>> owned_;
};

//! The running application. REQUIRES: a TApplication exists.
TApplication& Application();

//! `handler` wrapped so that an exception it throws is reported by the application's handler
//! right there. Connect event handlers through it: Qt's own code is built without exception
//! support, and an exception that has to travel through it to notify() skips Qt's clean-ups.
template <class Handler>
auto Guarded(Handler handler) {
  // Constrained, so that Qt passes a signal only the arguments the handler takes.
  return [handler = std::move(handler)]<class... Args>(Args&&... args) mutable
           requires std::invocable<Handler&, Args&&...> {
    try {
      handler(std::forward<Args>(args)...);
    } catch (...) {
      Application().HandleException(std::current_exception());
    }
  };
}

//! REQUIRES: called inside a catch block. Reports the caught exception where the user sees
//! it: the running TApplication's error box, else the framework's handler; EAbort shows nothing.
//! For the controls' event handlers, which must not let an exception into Qt.
void ReportException();

//! The text an exception shows the user: what() of a standard exception, a fixed text else.
QString ExceptionText(std::exception_ptr error);

}  // namespace korvel::platform
