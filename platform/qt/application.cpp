#include "platform/qt/application.h"

#include "platform/core/exception_handler.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

#include <cassert>
#include <cstdio>
#include <stdexcept>

namespace korvel::platform {
namespace {

TApplication* running = nullptr;

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  assert(running == nullptr);
  running = this;
  title_ = QFileInfo(applicationFilePath()).fileName();
  // Only the main window decides when the program ends, not the last visible window: the
  // program's windows take turns being hidden.
  setQuitOnLastWindowClosed(false);
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  // What the components cannot hand back to a caller is shown as any other error.
  SetExceptionHandler([this](std::exception_ptr error) { HandleException(error); });
  translationsLoaded_ =
      translator_.load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (translationsLoaded_) {
    installTranslator(&translator_);
  } else {
    qWarning("Qt's Russian translations (qtbase_ru) were not found in %s",
             qPrintable(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
  }
}

TApplication::~TApplication() {
  // The forms go while the application still exists, and before the translator.
  while (!owned_.empty()) {
    std::function<void()> destroy = std::move(owned_.back());
    owned_.pop_back();
    destroy();
  }
  SetExceptionHandler({});
  running = nullptr;
}

TApplication& Application() {
  if (running == nullptr) throw std::logic_error("no application is running");
  return *running;
}

void TApplication::Adopt(QObject* form) {
  // Data modules are no windows: the first window is the main one, whatever came before it.
  if (auto* widget = qobject_cast<QWidget*>(form); widget != nullptr && !mainFormChosen_) {
    mainFormChosen_ = true;
    mainForm_ = widget;
    // A main window deleted by its owner ends the program like a closed one.
    connect(widget, &QObject::destroyed, this, [this] { Terminate(); });
  }
  Adopt([form = QPointer<QObject>(form)] { delete form.data(); });
}

void TApplication::Adopt(std::function<void()> destroy) { owned_.push_back(std::move(destroy)); }

void TApplication::Run() {
  if (mainForm_.isNull() || terminated_) return;
  mainForm_->show();
  if (terminated_) return;  // the main window refused to be shown, or closed while showing
  exec();
}

void TApplication::Terminate() {
  terminated_ = true;
  // exit, not quit: quit would first ask every window to close.
  exit(0);
}

int TApplication::RunGuarded(const std::function<void()>& startup) {
  try {
    startup();
    return 0;
  } catch (...) {
    HandleException(std::current_exception());
    return 1;
  }
}

void ReportException() {
  try {
    throw;
  } catch (const EAbort&) {
  } catch (...) {
    if (auto* app = dynamic_cast<TApplication*>(QCoreApplication::instance())) {
      app->HandleException(std::current_exception());
    } else {
      korvel::platform::HandleException(std::current_exception());
    }
  }
}

QString ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown exception.");
  }
}

void TApplication::HandleException(std::exception_ptr error) {
  const QString text = ExceptionText(error);
  try {
    MessageBox(text, QString(), mtError, {mbOK});
  } catch (...) {
    // Nothing is left to show it with; the terminal is the last place it can go.
    std::fprintf(stderr, "%s\n(and the report failed: %s)\n", qPrintable(text),
                 qPrintable(ExceptionText(std::current_exception())));
  }
}

TModalResult TApplication::MessageBox(const QString& text, const QString& caption,
                                      TMsgDlgType kind, TMsgDlgButtons buttons) {
  return ShowMessageBox(text, caption.isEmpty() ? title_ : caption, kind, buttons);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    const bool handled = QApplication::notify(receiver, event);
    if (event->type() == QEvent::Close && receiver == mainForm_.data() && event->isAccepted()) {
      Terminate();
    }
    return handled;
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

}  // namespace korvel::platform
